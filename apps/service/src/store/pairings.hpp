#pragma once

#include "store/database.hpp"
#include "store/devices.hpp"
#include "store/secrets.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace service {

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

// Pairing requests from the desktop app, and their approval, which creates the device.
class PairingStore {
 public:
  explicit PairingStore(Database& db) : db_(db) {}
  PairingStore(const PairingStore&) = delete;
  PairingStore& operator=(const PairingStore&) = delete;

  void add_pairing(const Pairing& pairing);
  std::optional<Pairing> pairing_by_id(const std::string& id);
  std::optional<Pairing> pairing_by_code(const std::string& user_code);
  void deny_pairing(const std::string& pairing_id);
  // Marks the pairing approved and creates its device, in one transaction.
  void approve_pairing(const std::string& pairing_id, const Device& device);
  void delete_pairings_expired_before(std::int64_t time);
  // Pairings still waiting for a decision at this time.
  std::size_t count_pending_pairings(std::int64_t now);

 private:
  Database& db_;
};

}  // namespace service
