/*
 * Runs SQL against either a SQLite file or a PostgreSQL server, chosen by whether the location is
 * a postgres URI, behind one Database and Statement pair. Callers write SQLite-style SQL with ?N
 * placeholders, which dialect rewrites, along with column types, for PostgreSQL. There a Statement
 * gathers bound values as parameters and sends them on its first step. SQLite statements are lent
 * from a bounded cache and handed back reset when the Statement is destroyed. PostgreSQL
 * statements are prepared on the server under generated names, a cache that is cleared when the
 * connection is reset.
 */
#include "store/database.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace service {
namespace {

// Set per thread by mark_io_thread; read only in debug builds, where a PostgreSQL statement on a
// marked thread aborts the process.
thread_local bool on_io_thread = false;

// A statement about to wait for the PostgreSQL server.
void expect_off_io_thread() {
#ifndef NDEBUG
  if (on_io_thread) {
    std::fputs("kavro-service: a PostgreSQL statement on the I/O thread (not run through DatabaseWork)\n", stderr);
    std::abort();
  }
#endif
}

// Type OIDs sent with bound int64 and digest values; text parameters send 0, which leaves the
// server to infer the type.
constexpr Oid kInt8 = 20;
constexpr Oid kBytea = 17;

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error("database (" + what + "): " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

[[noreturn]] void fail(PGconn* conn, const std::string& what) {
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // A connection no longer OK becomes DatabaseUnreachable, so callers can tell it from a statement
  // that failed.
  if (conn && PQstatus(conn) != CONNECTION_OK) throw DatabaseUnreachable("database (" + what + "): " + text);
  throw std::runtime_error("database (" + what + "): " + text);
}

void create_private_file(const std::filesystem::path& file) {
  std::error_code ec;
  // Closing a descriptor of the file would drop every lock this process holds on it (POSIX
  // locks belong to the process), those of the service's other connection included; another
  // process would then take itself for the last user and remove the WAL under it.
  if (std::filesystem::exists(file, ec)) return;
  // Only a parent directory made here is restricted to its owner with 0700; an existing one keeps
  // its mode.
  if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create " + file.parent_path().string() + ": " + ec.message());
    ::chmod(file.parent_path().c_str(), 0700);
  }
  // The file is made with owner-only mode 0600 before SQLite opens it, so SQLite does not create
  // it with its own mode.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot open " + file.string() + ": " + std::generic_category().message(errno));
  }
  ::close(fd);
}

// Replaces every whole word `from` outside quoted text.
std::string replace_word(std::string_view sql, std::string_view from, std::string_view to) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    // Inside '...' or "..." bytes are copied as they are until the same quote character appears
    // again.
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      ++i;
      continue;
    }
    const auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
    // A match counts only at word boundaries, so replacing INTEGER leaves INTEGERS and MY_INTEGER
    // alone.
    if (sql.substr(i, from.size()) == from && (i == 0 || !word(sql[i - 1])) &&
        (i + from.size() == sql.size() || !word(sql[i + from.size()]))) {
      out += to;
      i += from.size();
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

void mark_io_thread(bool serving) { on_io_thread = serving; }

bool Database::names_postgres(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string Database::describe(const std::string& location) {
  if (!names_postgres(location)) return location;
  const auto scheme_end = location.find("://") + 3;
  const auto at = location.find('@', scheme_end);
  const auto slash = location.find('/', scheme_end);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return location;
  const auto colon = location.find(':', scheme_end);
  if (colon == std::string::npos || colon > at) return location;
  return location.substr(0, colon) + ":***" + location.substr(at);
}

Database::Database(const std::filesystem::path& location) {
  if (names_postgres(location.string())) {
    backend_ = Backend::postgres;
    uri_ = location.string();
    pg_ = PQconnectdb(uri_.c_str());
    if (PQstatus(pg_) != CONNECTION_OK) {
      const std::string text = pg_ ? PQerrorMessage(pg_) : "out of memory";
      PQfinish(pg_);
      throw std::runtime_error("cannot connect to database " + describe(uri_) + ": " + text);
    }
    // Notices (such as "relation already exists, skipping") are not the service's log.
    PQsetNoticeProcessor(
        pg_, [](void*, const char*) {}, nullptr);
    return;
  }
  create_private_file(location);
  if (sqlite3_open_v2(location.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    const std::string text = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open database " + location.string() + ": " + text);
  }
  // A locked database is retried for up to 2000 ms before a statement fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 2000);
  try {
    // In WAL mode, NORMAL keeps the database consistent through a crash without a sync on
    // every commit, which every MCP tool call (its activity record) would otherwise pay.
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  } catch (...) {
    // The destructor does not run when a constructor throws, so the handle is closed here.
    sqlite3_close(db_);
    throw;
  }
}

Database::~Database() {
  // Cached statements are finalized first, since sqlite3_close fails while any remain.
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close(db_);
  if (pg_) PQfinish(pg_);
}

std::string Database::dialect(std::string_view sql) const {
  if (backend_ == Backend::sqlite) return std::string(sql);
  // Numbered placeholders; quoted text is left alone.
  std::string numbered;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      numbered += '$';
      continue;
    }
    numbered += c;
  }
  auto out = replace_word(numbered, "AUTOINCREMENT", "");
  // Runs before the INTEGER rule, which would otherwise turn the key into BIGINT PRIMARY KEY with
  // no sequence behind it.
  out = replace_word(out, "INTEGER PRIMARY KEY", "BIGSERIAL PRIMARY KEY");
  out = replace_word(out, "INTEGER", "BIGINT");
  out = replace_word(out, "BLOB", "BYTEA");
  return out;
}

void Database::ensure_connected() {
  expect_off_io_thread();
  // Reconnects only when libpq reports the connection as not OK; a live connection costs one
  // status check.
  if (PQstatus(pg_) == CONNECTION_OK) return;
  // The new server session knows none of the old one's prepared statements.
  prepared_.clear();
  PQreset(pg_);
  if (PQstatus(pg_) != CONNECTION_OK) fail(pg_, "connect");
}

void Database::exec(const std::string& sql) {
  if (backend_ == Backend::postgres) {
    ensure_connected();
    PGresult* result = PQexec(pg_, dialect(sql).c_str());
    const auto status = PQresultStatus(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(pg_, "exec");
    return;
  }
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("database: " + text);
  }
}

void Database::begin() {
  if (backend_ == Backend::postgres) return exec("BEGIN");
  // IMMEDIATE takes the write lock at BEGIN, so waiting for another writer happens there under the
  // busy timeout, not partway through the transaction.
  Statement(*this, "BEGIN IMMEDIATE").run();
}

void Database::commit() {
  if (backend_ == Backend::postgres) return exec("COMMIT");
  Statement(*this, "COMMIT").run();
}

void Database::rollback() {
  if (backend_ == Backend::postgres) {
    expect_off_io_thread();
    // The result and any error are discarded, so rollback never throws from an error path; it does
    // not reconnect first.
    PQclear(PQexec(pg_, "ROLLBACK"));
    return;
  }
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Hands out a cached statement and points slot at where it must go back. While lent, the slot
// holds null, so a second Statement with the same SQL prepares its own copy, gets no slot and is
// finalized at destruction.
sqlite3_stmt* Database::lend(const std::string& sql, sqlite3_stmt**& slot) {
  slot = nullptr;
  auto found = kept_.find(sql);
  if (found != kept_.end() && found->second) {
    slot = &found->second;
    return std::exchange(found->second, nullptr);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    fail(db_, "prepare");
  }
  // References to a map's elements stay valid as it grows.
  if (found == kept_.end() && kept_.size() < kKeptStatements) slot = &kept_.emplace(sql, nullptr).first->second;
  return stmt;
}

const std::string* Database::prepared_name(const std::string& sql, const std::vector<unsigned>& types) {
  std::string key;
  // Key is the type list, a newline, then the SQL: types {20,17} give "20,17,\n" followed by the
  // SQL, so one SQL text with other parameter types is prepared separately.
  for (const auto type : types) key += std::to_string(type) + ',';
  key += '\n';
  key += sql;
  if (const auto found = prepared_.find(key); found != prepared_.end()) return &found->second;
  // Past the limit this returns null and step sends the SQL unprepared with PQexecParams.
  if (prepared_.size() >= kKeptStatements) return nullptr;
  // Names follow the cache size, so after a reset clears the cache they start again from 1,
  // matching the new server session.
  std::string name = "kavro_" + std::to_string(prepared_.size() + 1);
  PGresult* result = PQprepare(pg_, name.c_str(), dialect(sql).c_str(), static_cast<int>(types.size()), types.data());
  const auto status = PQresultStatus(result);
  PQclear(result);
  if (status != PGRES_COMMAND_OK) fail(pg_, "prepare");
  return &prepared_.emplace(std::move(key), std::move(name)).first->second;
}

// For PostgreSQL this is the row count the last Statement::step read from its command tag.
int Database::changes() const { return backend_ == Backend::postgres ? pg_changes_ : sqlite3_changes(db_); }

// For PostgreSQL only the SQL is kept; nothing reaches the server until step.
Statement::Statement(Database& database, const std::string& sql) : database_(database), db_(database.handle()) {
  if (database.backend() == Database::Backend::postgres) {
    sql_ = sql;
    return;
  }
  stmt_ = database.lend(sql, slot_);
}

Statement::~Statement() {
  if (stmt_ && slot_) {
    // Back to its slot as a fresh statement would be: no row in progress, nothing bound.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *slot_ = stmt_;
  } else if (stmt_) {
    // A statement with no slot, because the cache was full or its SQL was already lent, is
    // finalized.
    sqlite3_finalize(stmt_);
  }
  if (result_) PQclear(result_);
}

Statement::Parameter& Statement::parameter(int index) {
  if (index < 1) throw std::runtime_error("database (bind): parameter index " + std::to_string(index));
  // Parameters are 1-based; binding index 3 first grows the list to three, and 1 and 2 stay empty,
  // sent as NULL, until bound.
  if (parameters_.size() < static_cast<std::size_t>(index)) parameters_.resize(static_cast<std::size_t>(index));
  return parameters_[static_cast<std::size_t>(index) - 1];
}

Statement& Statement::bind(int index, const std::string& text) {
  if (!stmt_) {
    parameter(index) = Parameter{text, 0, false};
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be gone before step.
  return check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (!stmt_) {
    parameter(index) = Parameter{std::to_string(value), kInt8, false};
    return *this;
  }
  return check(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::bind(int index, const secrets::Digest& digest) {
  if (!stmt_) {
    parameter(index) =
        Parameter{std::string(reinterpret_cast<const char*>(digest.data()), digest.size()), kBytea, true};
    return *this;
  }
  return check(sqlite3_bind_blob(stmt_, index, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT));
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, *text);
  if (!stmt_) {
    parameter(index) = Parameter{};
    return *this;
  }
  return check(sqlite3_bind_null(stmt_, index));
}

bool Statement::step() {
  if (stmt_) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "query");
  }
  // The first step runs the query and keeps the whole result; each later step only advances row_
  // through it and answers false past the last row.
  if (!result_) {
    database_.ensure_connected();
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const auto& p : parameters_) {
      types.push_back(p.type);
      values.push_back(p.value ? p.value->data() : nullptr);
      lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
      formats.push_back(p.binary ? 1 : 0);
    }
    PGconn* conn = database_.postgres();
    static_assert(std::is_same_v<Oid, unsigned>);
    if (const auto* name = database_.prepared_name(sql_, types)) {
      result_ = PQexecPrepared(conn, name->c_str(), static_cast<int>(parameters_.size()), values.data(),
                               lengths.data(), formats.data(), 0);
    } else {
      result_ = PQexecParams(conn, database_.dialect(sql_).c_str(), static_cast<int>(parameters_.size()),
                             types.data(), values.data(), lengths.data(), formats.data(), 0);
    }
    const auto status = PQresultStatus(result_);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(conn, "query");
    const char* changed = PQcmdTuples(result_);
    // Commands that change no rows give an empty tag, counted as 0.
    database_.pg_changes_ = changed && *changed ? std::atoi(changed) : 0;
  }
  return ++row_ < PQntuples(result_);
}

std::string Statement::text(int column) const {
  if (result_) {
    return std::string(PQgetvalue(result_, row_, column), static_cast<std::size_t>(PQgetlength(result_, row_, column)));
  }
  const auto* p = sqlite3_column_text(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

std::int64_t Statement::integer(int column) const {
  // A NULL column reads as 0 here; optional_integer tells it apart.
  if (result_) return null(column) ? 0 : std::stoll(PQgetvalue(result_, row_, column));
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::null(int column) const {
  if (result_) return PQgetisnull(result_, row_, column) != 0;
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  return null(column) ? std::nullopt : std::optional<std::int64_t>(integer(column));
}

std::optional<std::string> Statement::optional_text(int column) const {
  return null(column) ? std::nullopt : std::optional<std::string>(text(column));
}

secrets::Digest Statement::digest(int column) const {
  secrets::Digest d{};
  if (result_) {
    // Text results carry bytea as "\x" and hex digits.
    std::size_t length = 0;
    unsigned char* bytes =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row_, column)), &length);
    // A value of any other length, NULL included, is not copied and leaves d zero-filled.
    if (bytes && length == d.size()) std::memcpy(d.data(), bytes, d.size());
    PQfreemem(bytes);
    return d;
  }
  // A SQLite value is copied only when its byte count equals the digest size; any other stored
  // value leaves d zero-filled.
  if (sqlite3_column_bytes(stmt_, column) == static_cast<int>(d.size())) {
    std::memcpy(d.data(), sqlite3_column_blob(stmt_, column), d.size());
  }
  return d;
}

Statement& Statement::check(int rc) {
  // Any bind code but SQLITE_OK throws with SQLite's message, and check returns the Statement so
  // bind calls can be chained.
  if (rc != SQLITE_OK) fail(db_, "bind");
  return *this;
}

}  // namespace service
