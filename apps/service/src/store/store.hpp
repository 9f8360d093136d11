#pragma once

#include "store/database.hpp"
#include "store/devices.hpp"
#include "store/pairings.hpp"
#include "store/secrets.hpp"
#include "store/token_store.hpp"
#include "store/tool_calls.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace service {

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
  ToolCallStore& activity() { return activity_; }

 private:
  Database db_;
  DeviceStore devices_;
  PairingStore pairings_;
  TokenStore tokens_;
  ToolCallStore activity_;
};

}  // namespace service
