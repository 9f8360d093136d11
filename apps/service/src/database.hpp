#pragma once

#include "secrets.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace service {

// The one connection to the service's SQLite file, shared by every store: a private file
// (0600), WAL with synchronous=NORMAL (consistent through a crash without a sync on every
// commit), foreign keys on. Failures throw std::runtime_error.
class Database {
 public:
  explicit Database(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  // Runs statements without parameters, such as a schema.
  void exec(const char* sql);
  // Runs work inside one transaction (BEGIN IMMEDIATE), rolled back when it throws.
  template <class Work>
  void transaction(Work&& work) {
    exec("BEGIN IMMEDIATE");
    try {
      work();
      exec("COMMIT");
    } catch (...) {
      rollback();
      throw;
    }
  }
  // Rows changed by the latest statement.
  int changes() const;

 private:
  void rollback();
  sqlite3* db_ = nullptr;
};

// One prepared statement; parameters are bound by position, starting at 1.
class Statement {
 public:
  Statement(const Database& database, const char* sql);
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
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace service
