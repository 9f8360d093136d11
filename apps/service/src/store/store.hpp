#pragma once

#include "store/database.hpp"
#include "store/secrets.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace service {

struct Device {
  std::string id;
  std::string name;
  std::string os;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> revoked_at;
  std::optional<std::int64_t> last_seen_account;
  std::optional<std::int64_t> last_seen_mcp;
};

struct Pairing {
  std::string id;
  std::string user_code;
  std::string name;
  std::string os;
  secrets::Digest credential_hash{};
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::string status;  // "pending", "approved" or "denied"
  std::optional<std::string> device_id;
};

enum class SeenChannel { account, mcp };

// The latest time a device's channel was seen, as it is stored.
struct SeenTime {
  std::string device_id;
  SeenChannel channel = SeenChannel::account;
  std::int64_t time = 0;
};

// A personal access token for MCP clients; the token itself is never stored.
struct AccessToken {
  std::string id;
  std::string name;
  std::string scopes;  // space-separated
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::int64_t> revoked_at;
};

// One MCP tool call on a device, as the account page's "Recent activity" shows it.
struct ToolCall {
  std::string device_id;
  std::int64_t time = 0;
  std::string token_name;
  std::string tool;
  std::string path;  // never contents or output
  std::string outcome;
  std::int64_t duration_ms = 0;
};

// The service's database: devices, pairings, access tokens and tool calls, in a SQLite file or
// a PostgreSQL database (see Database). Credentials are kept only as SHA-256 hashes. Every
// statement is prepared with bound parameters.
class Store {
 public:
  // A SQLite file path or a "postgresql://" URI.
  explicit Store(const std::filesystem::path& location);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The connection, shared with the service's other stores.
  Database& database() { return db_; }

  // Why the database cannot be used now, or nothing when a query goes through.
  std::optional<std::string> unreachable();

  void add_pairing(const Pairing& pairing);
  std::optional<Pairing> pairing_by_id(const std::string& id);
  std::optional<Pairing> pairing_by_code(const std::string& user_code);
  void deny_pairing(const std::string& pairing_id);
  // Marks the pairing approved and creates its device, in one transaction.
  void approve_pairing(const std::string& pairing_id, const Device& device);
  void delete_pairings_expired_before(std::int64_t time);
  // Pairings still waiting for a decision at this time.
  std::size_t count_pending_pairings(std::int64_t now);

  // The device whose credential has this hash, revoked or not.
  std::optional<Device> device_by_credential(const secrets::Digest& credential_hash);
  std::optional<Device> device(const std::string& id);
  std::vector<Device> devices();
  void revoke_device(const std::string& id, std::int64_t time);
  void touch_device(const std::string& id, SeenChannel channel, std::int64_t time);

  void add_access_token(const AccessToken& token, const secrets::Digest& token_hash);
  std::optional<AccessToken> access_token_by_hash(const secrets::Digest& token_hash);
  std::vector<AccessToken> access_tokens();
  // False when there is no such token or it was revoked already.
  bool revoke_access_token(const std::string& id, std::int64_t time);
  void touch_access_token(const std::string& id, std::int64_t time);

  static constexpr std::size_t kToolCallsKept = 100;
  // Records calls (in their order) and last-seen times in one transaction, and keeps only the
  // newest kToolCallsKept calls of each device.
  void record_activity(const std::vector<ToolCall>& calls, const std::vector<SeenTime>& seen);
  // Newest first.
  std::vector<ToolCall> tool_calls(const std::string& device_id);

 private:
  Database db_;
};

}  // namespace service
