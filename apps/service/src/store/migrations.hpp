#pragma once

#include <initializer_list>
#include <string_view>

namespace service {

class Database;

// One numbered step of a part's schema, written for SQLite and translated for PostgreSQL.
struct Migration {
  int number;
  const char* sql;
};

// Applies the migrations of one part of the schema (such as "store" or "oauth") that this
// database has not had yet, in order, each in a transaction with its row in
// schema_migrations. On PostgreSQL the instances that start together wait for one another
// under an advisory lock, so each migration is applied once.
void migrate(Database& database, std::string_view part, std::initializer_list<Migration> migrations);

}  // namespace service
