#pragma once

#include "store/secrets.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct pg_conn;
struct pg_result;

namespace service {

// The one connection to the service's database, shared by every store: a SQLite file, or a
// PostgreSQL database named by a libpq URI ("postgresql://..."), which several instances of
// the service share. The SQL is written once: placeholders "?1", "?2"... and SQLite's types
// (INTEGER, BLOB) are translated for PostgreSQL. Failures throw std::runtime_error.
//
// SQLite: a private file (0600), WAL with synchronous=NORMAL (consistent through a crash
// without a sync on every commit), foreign keys on. PostgreSQL: a lost connection is opened
// again before the next statement.
//
// Statements are prepared once for the life of the connection and kept by their SQL text
// (PostgreSQL: named statements of the server session, prepared again after a reconnect), so
// that a statement run on every call pays its parse and plan once.
// The PostgreSQL server cannot be reached (stopped, restarting, or the network between): the
// request may succeed once it is back, so callers answer 503 rather than 500.
class DatabaseUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Answers a caller gets while the database cannot be reached.
inline constexpr std::string_view kDatabaseUnreachableText = "the service's database is unreachable; try again shortly";

// Too many calls wait for the database already (it has fallen behind): answered 503 like an
// unreachable one, with a text of its own.
class DatabaseBusy : public DatabaseUnreachable {
 public:
  using DatabaseUnreachable::DatabaseUnreachable;
};

inline constexpr std::string_view kDatabaseBusyText = "the service's database is busy; try again shortly";

// What a caller is told of the failure.
inline std::string_view unavailable_text(const DatabaseUnreachable& error) {
  return dynamic_cast<const DatabaseBusy*>(&error) ? kDatabaseBusyText : kDatabaseUnreachableText;
}

// The thread that serves the connections marks itself: a PostgreSQL statement there would hold
// every connection of the instance for a round trip. Builds with assertions stop at such a
// statement, so that a call site that skipped DatabaseWork shows in the tests. Unmarked once
// it stops serving (the activity writer's last batch is written as the service is destroyed).
void mark_io_thread(bool serving);

class Database {
 public:
  enum class Backend { sqlite, postgres };

  // A file path, or a libpq URI.
  explicit Database(const std::filesystem::path& location);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  static bool names_postgres(std::string_view location);
  // The location as a log line may show it: a URI without its password.
  static std::string describe(const std::string& location);

  Backend backend() const { return backend_; }
  sqlite3* handle() const { return db_; }
  pg_conn* postgres() const { return pg_; }
  // Runs statements without parameters, such as a schema (translated for PostgreSQL).
  void exec(const std::string& sql);
  // Runs work inside one transaction (SQLite: BEGIN IMMEDIATE), rolled back when it throws.
  template <class Work>
  void transaction(Work&& work) {
    begin();
    try {
      work();
      commit();
    } catch (...) {
      rollback();
      throw;
    }
  }
  // Rows changed by the latest statement.
  int changes() const;
  // SQL written for SQLite, as this database's backend takes it.
  std::string dialect(std::string_view sql) const;

 private:
  friend class Statement;
  // Kept statements on SQLite (sqlite3_exec would parse them each time).
  void begin();
  void commit();
  void rollback();
  // PostgreSQL: opens the connection again when it was lost (the server restarted).
  void ensure_connected();

  // Kept statements, at most this many of each backend: the SQL the service runs is a fixed set
  // of texts, and a text built at run time beyond the bound is prepared for its one use.
  static constexpr std::size_t kKeptStatements = 128;
  // SQLite: a kept statement is lent to one Statement at a time (its slot holds null
  // meanwhile); the same SQL run inside another's loop gets one of its own. Null slot when none
  // is kept for the caller, who then finalizes what it was given.
  sqlite3_stmt* lend(const std::string& sql, sqlite3_stmt**& slot);
  // PostgreSQL: the name of the statement prepared for this SQL and these parameter types on
  // the current server session (preparing it now), or null beyond the bound.
  const std::string* prepared_name(const std::string& sql, const std::vector<unsigned>& types);

  Backend backend_ = Backend::sqlite;
  sqlite3* db_ = nullptr;
  pg_conn* pg_ = nullptr;
  std::string uri_;
  int pg_changes_ = 0;
  std::unordered_map<std::string, sqlite3_stmt*> kept_;
  // Keyed by the parameter types and the SQL; emptied when the connection is opened again.
  std::unordered_map<std::string, std::string> prepared_;
};

// One prepared statement; parameters are bound by position, starting at 1.
class Statement {
 public:
  Statement(Database& database, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const secrets::Digest& digest);
  // NULL when empty.
  Statement& bind(int index, const std::optional<std::string>& text);

  // True while a row is available.
  bool step();
  void run() {
    while (step()) {
    }
  }

  std::string text(int column) const;
  std::int64_t integer(int column) const;
  bool null(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;
  std::optional<std::string> optional_text(int column) const;
  // All zero unless the column holds a digest's worth of bytes.
  secrets::Digest digest(int column) const;

 private:
  Statement& check(int rc);
  // PostgreSQL: parameters are kept until the statement runs at the first step().
  struct Parameter {
    std::optional<std::string> value;
    unsigned type = 0;  // an Oid; 0 lets the server infer it
    bool binary = false;
  };
  Parameter& parameter(int index);

  Database& database_;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3_stmt** slot_ = nullptr;  // where stmt_ goes back to; null: finalized here
  std::string sql_;  // PostgreSQL: as written (translated when it is prepared)
  std::vector<Parameter> parameters_;
  pg_result* result_ = nullptr;
  int row_ = -1;
};

}  // namespace service
