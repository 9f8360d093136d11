#pragma once

#include "store/clock.hpp"
#include "store/store.hpp"

#include <kavro/pairing_api.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace service {

inline constexpr std::int64_t kPairingLifetimeSeconds = kavro::pairing_lifetime_seconds;

struct StartedPairing {
  std::string pairing_id;
  std::string user_code;
  std::string credential;  // handed to the caller once, never stored
  std::int64_t expires_in_seconds = 0;
};

// What the status request and the account page see of one pairing.
struct PairingView {
  Pairing pairing;
  std::string state;  // "pending", "approved", "denied" or "expired"
};

enum class Decision { done, unknown, expired, already_decided };
enum class Verification { active, unknown, revoked };

// The pairing flow and the device credential checks on top of the store.
class Pairings {
 public:
  Pairings(Store& store, const Clock& clock, std::size_t max_pending)
      : store_(store), clock_(clock), max_pending_(max_pending) {}

  // Empty when max_pending pairings already wait for a decision.
  std::optional<StartedPairing> start(const std::string& name, const std::string& os);
  // The pairing, when the credential is the one it was started with.
  std::optional<PairingView> status(const std::string& pairing_id, const std::string& credential);
  std::optional<PairingView> by_code(const std::string& user_code);
  // Approving creates the device; the result carries its id when done.
  Decision approve(const std::string& user_code, std::string* device_id = nullptr);
  Decision deny(const std::string& user_code);

  Verification verify(const std::string& credential);
  // The active (not revoked) device this credential belongs to.
  std::optional<Device> authenticate(const std::string& credential);

  std::int64_t now() const { return clock_.now(); }

 private:
  PairingView view(Pairing pairing) const;

  Store& store_;
  const Clock& clock_;
  std::size_t max_pending_;
};

}  // namespace service
