#include "store/store.hpp"

#include "store/migrations.hpp"

#include <set>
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

// Rows are found by the first eight bytes of the hash and then compared in full in constant
// time, so the lookup never compares a secret with a variable-time comparison.
std::string lookup_key(const secrets::Digest& digest) { return secrets::hex(digest).substr(0, 16); }

constexpr const char* kDeviceColumns = "id, name, os, paired_at, revoked_at, last_seen_account, last_seen_mcp";

Device read_device(const Statement& s) {
  Device d;
  d.id = s.text(0);
  d.name = s.text(1);
  d.os = s.text(2);
  d.paired_at = s.integer(3);
  d.revoked_at = s.optional_integer(4);
  d.last_seen_account = s.optional_integer(5);
  d.last_seen_mcp = s.optional_integer(6);
  return d;
}

constexpr const char* kPairingColumns =
    "id, user_code, name, os, credential_hash, created_at, expires_at, status, device_id";

Pairing read_pairing(const Statement& s) {
  Pairing p;
  p.id = s.text(0);
  p.user_code = s.text(1);
  p.name = s.text(2);
  p.os = s.text(3);
  p.credential_hash = s.digest(4);
  p.created_at = s.integer(5);
  p.expires_at = s.integer(6);
  p.status = s.text(7);
  p.device_id = s.optional_text(8);
  return p;
}

constexpr const char* kTokenColumns = "id, name, scopes, created_at, expires_at, last_used_at, revoked_at";

AccessToken read_token(const Statement& s) {
  AccessToken t;
  t.id = s.text(0);
  t.name = s.text(1);
  t.scopes = s.text(2);
  t.created_at = s.integer(3);
  t.expires_at = s.optional_integer(4);
  t.last_used_at = s.optional_integer(5);
  t.revoked_at = s.optional_integer(6);
  return t;
}

}  // namespace

Store::Store(const std::filesystem::path& location) : db_(location) {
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

void Store::add_pairing(const Pairing& p) {
  Statement s(db_,
              "INSERT INTO pairings (id, user_code, name, os, credential_hash, created_at, "
              "expires_at, status, device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  s.bind(1, p.id).bind(2, p.user_code).bind(3, p.name).bind(4, p.os).bind(5, p.credential_hash);
  s.bind(6, p.created_at).bind(7, p.expires_at).bind(8, p.status).bind(9, p.device_id);
  s.run();
}

std::optional<Pairing> Store::pairing_by_id(const std::string& id) {
  Statement s(db_, (std::string("SELECT ") + kPairingColumns + " FROM pairings WHERE id = ?1").c_str());
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_pairing(s);
}

std::optional<Pairing> Store::pairing_by_code(const std::string& user_code) {
  Statement s(db_, (std::string("SELECT ") + kPairingColumns + " FROM pairings WHERE user_code = ?1").c_str());
  s.bind(1, user_code);
  if (!s.step()) return std::nullopt;
  return read_pairing(s);
}

void Store::deny_pairing(const std::string& pairing_id) {
  Statement s(db_, "UPDATE pairings SET status = 'denied' WHERE id = ?1 AND status = 'pending'");
  s.bind(1, pairing_id).run();
}

void Store::approve_pairing(const std::string& pairing_id, const Device& device) {
  db_.transaction([&] {
    const auto pairing = pairing_by_id(pairing_id);
    if (!pairing || pairing->status != "pending") throw std::runtime_error("pairing is not pending");
    Statement insert(db_,
                     "INSERT INTO devices (id, name, os, credential_lookup, credential_hash, "
                     "paired_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, device.id).bind(2, device.name).bind(3, device.os);
    insert.bind(4, lookup_key(pairing->credential_hash)).bind(5, pairing->credential_hash);
    insert.bind(6, device.paired_at).run();
    Statement update(db_, "UPDATE pairings SET status = 'approved', device_id = ?2 WHERE id = ?1");
    update.bind(1, pairing_id).bind(2, device.id).run();
  });
}

void Store::delete_pairings_expired_before(std::int64_t time) {
  Statement s(db_, "DELETE FROM pairings WHERE status = 'pending' AND expires_at < ?1");
  s.bind(1, time).run();
}

std::size_t Store::count_pending_pairings(std::int64_t now) {
  Statement s(db_, "SELECT COUNT(*) FROM pairings WHERE status = 'pending' AND expires_at > ?1");
  s.bind(1, now);
  return s.step() ? static_cast<std::size_t>(s.integer(0)) : 0;
}

std::optional<Device> Store::device_by_credential(const secrets::Digest& credential_hash) {
  Statement s(db_,
              (std::string("SELECT ") + kDeviceColumns + ", credential_hash FROM devices WHERE credential_lookup = ?1")
                  .c_str());
  s.bind(1, lookup_key(credential_hash));
  while (s.step()) {
    if (secrets::equal(s.digest(7), credential_hash)) return read_device(s);
  }
  return std::nullopt;
}

std::optional<Device> Store::device(const std::string& id) {
  Statement s(db_, (std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE id = ?1").c_str());
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_device(s);
}

std::vector<Device> Store::devices() {
  Statement s(db_, (std::string("SELECT ") + kDeviceColumns + " FROM devices ORDER BY paired_at DESC, id").c_str());
  std::vector<Device> out;
  while (s.step()) out.push_back(read_device(s));
  return out;
}

void Store::revoke_device(const std::string& id, std::int64_t time) {
  Statement s(db_, "UPDATE devices SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL");
  s.bind(1, id).bind(2, time).run();
}

void Store::touch_device(const std::string& id, SeenChannel channel, std::int64_t time) {
  Statement s(db_, channel == SeenChannel::account ? "UPDATE devices SET last_seen_account = ?2 WHERE id = ?1"
                                                   : "UPDATE devices SET last_seen_mcp = ?2 WHERE id = ?1");
  s.bind(1, id).bind(2, time).run();
}

void Store::add_access_token(const AccessToken& token, const secrets::Digest& token_hash) {
  Statement s(db_,
              "INSERT INTO access_tokens (id, name, scopes, token_lookup, token_hash, created_at, "
              "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  s.bind(1, token.id).bind(2, token.name).bind(3, token.scopes).bind(4, lookup_key(token_hash));
  s.bind(5, token_hash).bind(6, token.created_at);
  if (token.expires_at) {
    s.bind(7, *token.expires_at);
  } else {
    s.bind(7, std::optional<std::string>());
  }
  s.run();
}

std::optional<AccessToken> Store::access_token_by_hash(const secrets::Digest& token_hash) {
  Statement s(
      db_,
      (std::string("SELECT ") + kTokenColumns + ", token_hash FROM access_tokens WHERE token_lookup = ?1").c_str());
  s.bind(1, lookup_key(token_hash));
  while (s.step()) {
    if (secrets::equal(s.digest(7), token_hash)) return read_token(s);
  }
  return std::nullopt;
}

std::vector<AccessToken> Store::access_tokens() {
  Statement s(db_,
              (std::string("SELECT ") + kTokenColumns + " FROM access_tokens ORDER BY created_at DESC, id").c_str());
  std::vector<AccessToken> out;
  while (s.step()) out.push_back(read_token(s));
  return out;
}

bool Store::revoke_access_token(const std::string& id, std::int64_t time) {
  Statement s(db_, "UPDATE access_tokens SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL");
  s.bind(1, id).bind(2, time).run();
  return db_.changes() > 0;
}

void Store::touch_access_token(const std::string& id, std::int64_t time) {
  Statement s(db_, "UPDATE access_tokens SET last_used_at = ?2 WHERE id = ?1");
  s.bind(1, id).bind(2, time).run();
}

void Store::record_activity(const std::vector<ToolCall>& calls, const std::vector<SeenTime>& seen) {
  if (calls.empty() && seen.empty()) return;
  db_.transaction([&] {
    std::set<std::string> devices;
    for (const auto& call : calls) {
      Statement insert(db_,
                       "INSERT INTO tool_calls (device_id, time, token_name, tool, path, outcome, "
                       "duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      insert.bind(1, call.device_id).bind(2, call.time).bind(3, call.token_name).bind(4, call.tool);
      insert.bind(5, call.path).bind(6, call.outcome).bind(7, call.duration_ms).run();
      devices.insert(call.device_id);
    }
    // Only the newest calls of each device are kept: what is older than the oldest of them goes
    // (found on the index by the device, without a scan of the device's calls).
    for (const auto& device_id : devices) {
      Statement trim(db_,
                     "DELETE FROM tool_calls WHERE device_id = ?1 AND seq <= (SELECT seq FROM tool_calls "
                     "WHERE device_id = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)");
      trim.bind(1, device_id).bind(2, static_cast<std::int64_t>(kToolCallsKept)).run();
    }
    for (const auto& s : seen) touch_device(s.device_id, s.channel, s.time);
  });
}

std::vector<ToolCall> Store::tool_calls(const std::string& device_id) {
  Statement s(db_,
              "SELECT device_id, time, token_name, tool, path, outcome, duration_ms FROM tool_calls "
              "WHERE device_id = ?1 ORDER BY seq DESC LIMIT ?2");
  s.bind(1, device_id).bind(2, static_cast<std::int64_t>(kToolCallsKept));
  std::vector<ToolCall> out;
  while (s.step()) {
    out.push_back(ToolCall{s.text(0), s.integer(1), s.text(2), s.text(3), s.text(4), s.text(5), s.integer(6)});
  }
  return out;
}

}  // namespace service
