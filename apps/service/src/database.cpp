#include "database.hpp"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace service {
namespace {

// A null handle means SQLite could not allocate a connection, so there is no message to ask it
// for.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error("database (" + what + "): " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Pre-creating the file with mode 0600, and a missing parent directory with 0700, keeps SQLite
// from creating them with the process's default mode. An existing file is left as it is.
void create_private_file(const std::filesystem::path& file) {
  std::error_code ec;
  // Closing a descriptor of the file would drop every lock this process holds on it (POSIX
  // locks belong to the process), those of the service's other connection included; another
  // process would then take itself for the last user and remove the WAL under it.
  if (std::filesystem::exists(file, ec)) return;
  if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create " + file.parent_path().string() + ": " + ec.message());
    ::chmod(file.parent_path().c_str(), 0700);
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot open " + file.string() + ": " + std::generic_category().message(errno));
  }
  ::close(fd);
}

}  // namespace

Database::Database(const std::filesystem::path& file) {
  create_private_file(file);
  // sqlite3_open_v2 can return a handle even on failure; it is read for the message, then closed.
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    const std::string text = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open database " + file.string() + ": " + text);
  }
  // Locks held by another connection or process are retried for up to 2000 ms before a statement
  // fails as busy.
  sqlite3_busy_timeout(db_, 2000);
  try {
    // In WAL mode, NORMAL keeps the database consistent through a crash without a sync on
    // every commit, which every MCP tool call (its activity record) would otherwise pay.
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  } catch (...) {
    // A constructor that throws never runs its destructor, so the handle must be closed here.
    sqlite3_close(db_);
    throw;
  }
}

Database::~Database() { sqlite3_close(db_); }

void Database::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("database: " + text);
  }
}

// The result is ignored: this runs inside transaction's catch block, where throwing again would
// replace the original exception.
void Database::rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

int Database::changes() const { return sqlite3_changes(db_); }

Statement::Statement(const Database& database, const char* sql) : db_(database.handle()) {
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db_, "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument need not outlive the bind.
  return check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

Statement& Statement::bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }

Statement& Statement::bind(int index, const secrets::Digest& digest) {
  return check(sqlite3_bind_blob(stmt_, index, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT));
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, *text);
  return check(sqlite3_bind_null(stmt_, index));
}

// Any code other than ROW or DONE throws, including constraint violations and busy after the
// timeout.
bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "query");
}

// The length comes from sqlite3_column_bytes, so embedded zero bytes survive; a NULL column gives
// "".
std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  return null(column) ? std::nullopt : std::optional<std::int64_t>(integer(column));
}

std::optional<std::string> Statement::optional_text(int column) const {
  return null(column) ? std::nullopt : std::optional<std::string>(text(column));
}

secrets::Digest Statement::digest(int column) const {
  secrets::Digest d{};
  if (sqlite3_column_bytes(stmt_, column) == static_cast<int>(d.size())) {
    std::memcpy(d.data(), sqlite3_column_blob(stmt_, column), d.size());
  }
  return d;
}

// Returning *this lets binds chain, as in bind(1, name).bind(2, id).
Statement& Statement::check(int rc) {
  if (rc != SQLITE_OK) fail(db_, "bind");
  return *this;
}

}  // namespace service
