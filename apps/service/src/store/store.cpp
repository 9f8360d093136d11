#include "store/store.hpp"

#include "store/migrations.hpp"

#include <stdexcept>

namespace service {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  os TEXT NOT NULL,
  credential_lookup TEXT NOT NULL,
  credential_hash BLOB NOT NULL,
  paired_at INTEGER NOT NULL,
  revoked_at INTEGER,
  last_seen_account INTEGER,
  last_seen_mcp INTEGER
);
CREATE INDEX IF NOT EXISTS devices_by_lookup ON devices(credential_lookup);
CREATE TABLE IF NOT EXISTS pairings (
  id TEXT PRIMARY KEY,
  user_code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  os TEXT NOT NULL,
  credential_hash BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  status TEXT NOT NULL,
  device_id TEXT
);
CREATE TABLE IF NOT EXISTS access_tokens (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  scopes TEXT NOT NULL,
  token_lookup TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER,
  last_used_at INTEGER,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS access_tokens_by_lookup ON access_tokens(token_lookup);
CREATE TABLE IF NOT EXISTS tool_calls (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  time INTEGER NOT NULL,
  token_name TEXT NOT NULL,
  tool TEXT NOT NULL,
  path TEXT NOT NULL,
  outcome TEXT NOT NULL,
  duration_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tool_calls_by_device ON tool_calls(device_id, seq);
)sql";

// Instances sharing a PostgreSQL database: each one's heartbeat, the device channels each holds
// (one holder per channel of a device: the newest), and the operations one sends to another.
// Times are the database server's, in milliseconds. Unused on SQLite.
constexpr const char* kInstances = R"sql(
CREATE TABLE IF NOT EXISTS instances (
  id TEXT PRIMARY KEY,
  heartbeat_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS channel_holders (
  device_id TEXT NOT NULL,
  channel TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  opened_at INTEGER NOT NULL,
  PRIMARY KEY (device_id, channel)
);
CREATE TABLE IF NOT EXISTS forwarded_calls (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  caller TEXT NOT NULL,
  target TEXT NOT NULL,
  request TEXT NOT NULL,
  deadline INTEGER NOT NULL,
  outcome TEXT,
  answer TEXT
);
)sql";

}  // namespace

Store::Store(const std::filesystem::path& location)
    : db_(location), devices_(db_), pairings_(db_), tokens_(db_), activity_(db_, devices_) {
  migrate(db_, "store", {{1, kSchema}, {2, kInstances}});
}

std::optional<std::string> Store::unreachable() {
  try {
    // Reads the schema from the database itself, not only from the open connection.
    Statement(db_, "SELECT count(*) FROM schema_migrations").run();
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

}  // namespace service
