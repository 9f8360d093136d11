/*
 * Applies numbered schema steps at most once per database, recording each in schema_migrations. On
 * PostgreSQL the whole run holds one advisory lock, so instances starting together apply them in
 * turn.
 */
#include "store/migrations.hpp"

#include "store/database.hpp"

#include <ctime>
#include <string>

namespace service {
namespace {

// Any fixed number: the one advisory lock that schema changes take.
constexpr const char* kLock = "SELECT pg_advisory_lock(727165)";
constexpr const char* kUnlock = "SELECT pg_advisory_unlock(727165)";

void apply(Database& database, std::string_view part, std::initializer_list<Migration> migrations) {
  database.exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations (part TEXT NOT NULL, number INTEGER NOT NULL, "
      "applied_at INTEGER NOT NULL, PRIMARY KEY (part, number))");
  for (const auto& migration : migrations) {
    // This check runs outside the transaction; on PostgreSQL the advisory lock keeps another
    // instance from applying the same number between this check and the insert below.
    Statement applied(database, "SELECT 1 FROM schema_migrations WHERE part = ?1 AND number = ?2");
    applied.bind(1, std::string(part)).bind(2, static_cast<std::int64_t>(migration.number));
    if (applied.step()) continue;
    database.transaction([&] {
      database.exec(migration.sql);
      Statement record(database, "INSERT INTO schema_migrations (part, number, applied_at) VALUES (?1, ?2, ?3)");
      record.bind(1, std::string(part)).bind(2, static_cast<std::int64_t>(migration.number));
      record.bind(3, static_cast<std::int64_t>(std::time(nullptr))).run();
    });
  }
}

}  // namespace

void migrate(Database& database, std::string_view part, std::initializer_list<Migration> migrations) {
  if (database.backend() == Database::Backend::sqlite) {
    apply(database, part, migrations);
    return;
  }
  database.exec(kLock);
  try {
    apply(database, part, migrations);
  } catch (...) {
    // Released before rethrowing, so a failed run does not keep other instances waiting on the
    // lock for the rest of this session.
    database.exec(kUnlock);
    throw;
  }
  database.exec(kUnlock);
}

}  // namespace service
