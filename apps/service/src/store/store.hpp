#pragma once

#include "store/database.hpp"
#include "store/devices.hpp"
#include "store/pairings.hpp"
#include "store/secrets.hpp"
#include "store/token_store.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace service {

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

// The service's database, in a SQLite file or a PostgreSQL database (see Database), and what it
// keeps: devices, pairings, access tokens (each in a store of its own over the one connection)
// and tool calls. Credentials are kept only as SHA-256 hashes. Every statement is prepared with
// bound parameters.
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

  DeviceStore& devices() { return devices_; }
  PairingStore& pairings() { return pairings_; }
  TokenStore& tokens() { return tokens_; }

  static constexpr std::size_t kToolCallsKept = 100;
  // Records calls (in their order) and last-seen times in one transaction, and keeps only the
  // newest kToolCallsKept calls of each device.
  void record_activity(const std::vector<ToolCall>& calls, const std::vector<SeenTime>& seen);
  // Newest first.
  std::vector<ToolCall> tool_calls(const std::string& device_id);

 private:
  Database db_;
  DeviceStore devices_;
  PairingStore pairings_;
  TokenStore tokens_;
};

}  // namespace service
