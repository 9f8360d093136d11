#pragma once

#include "store/database.hpp"
#include "store/secrets.hpp"

#include <cstdint>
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

enum class SeenChannel { account, mcp };

// The latest time a device's channel was seen, as it is stored.
struct SeenTime {
  std::string device_id;
  SeenChannel channel = SeenChannel::account;
  std::int64_t time = 0;
};

// The paired devices: their credentials (as SHA-256 hashes), revocations and last-seen times.
class DeviceStore {
 public:
  explicit DeviceStore(Database& db) : db_(db) {}
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // The device whose credential has this hash, revoked or not.
  std::optional<Device> device_by_credential(const secrets::Digest& credential_hash);
  std::optional<Device> device(const std::string& id);
  // Newest pairing first.
  std::vector<Device> all();
  void revoke_device(const std::string& id, std::int64_t time);
  void touch_device(const std::string& id, SeenChannel channel, std::int64_t time);

 private:
  Database& db_;
};

}  // namespace service
