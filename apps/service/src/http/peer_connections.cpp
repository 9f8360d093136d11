/*
 * Counts unauthenticated connections per peer key in a State shared by the counter and every
 * Ticket it hands out. A ticket counts under at most one key at a time and leaves the count
 * through release when moved over, authenticated or destroyed; release also drops emptied keys.
 */
#include "http/peer_connections.hpp"

#include "http/log.hpp"

#include <unordered_set>

namespace service {

struct UnauthenticatedConnections::State {
  std::size_t per_peer = 0;
  std::unordered_map<std::string, std::size_t> counts;  // only keys with connections
  std::unordered_set<std::string> at_cap_reported;      // logged once until below the cap again
};

UnauthenticatedConnections::UnauthenticatedConnections(std::size_t per_peer) : state_(std::make_shared<State>()) {
  state_->per_peer = per_peer;
}

std::size_t UnauthenticatedConnections::per_peer() const { return state_->per_peer; }

UnauthenticatedConnections::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)),
      key_(std::move(other.key_)),
      counted_(other.counted_),
      authenticated_(other.authenticated_) {
  // The moved-from ticket no longer counts, so its destructor does not release the same count a
  // second time.
  other.counted_ = false;
}

UnauthenticatedConnections::Ticket& UnauthenticatedConnections::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    counted_ = other.counted_;
    authenticated_ = other.authenticated_;
    other.counted_ = false;
  }
  return *this;
}

UnauthenticatedConnections::Ticket::~Ticket() { release(); }

void UnauthenticatedConnections::Ticket::release() {
  if (!counted_ || !state_) return;
  counted_ = false;
  const auto found = state_->counts.find(key_);
  if (found == state_->counts.end()) return;
  // Falling below the cap re-arms the log line. With a cap of 64, the first refusal at 64 is
  // logged; after a close brings the count to 63, the next refusal at 64 is logged again.
  if (--found->second < state_->per_peer) state_->at_cap_reported.erase(key_);
  if (found->second == 0) state_->counts.erase(found);
}

bool UnauthenticatedConnections::Ticket::count_under(const std::string& key) {
  if (authenticated_) return true;
  if (counted_ && key == key_) return true;
  release();
  key_ = key;
  // A default-built ticket has no State and lets every connection through uncounted.
  if (!state_) return true;
  auto& count = state_->counts[key];
  if (count >= state_->per_peer) {
    if (state_->at_cap_reported.insert(key).second) {
      log_line("peer " + key + " holds " + std::to_string(count) +
               " connections that have not authenticated; closing its new ones until fewer are open");
    }
    // The count can only be zero here when the cap is zero; erasing the entry keeps counts free of
    // empty keys.
    if (count == 0) state_->counts.erase(key);
    return false;
  }
  ++count;
  counted_ = true;
  return true;
}

void UnauthenticatedConnections::Ticket::authenticated() {
  release();
  authenticated_ = true;
}

}  // namespace service
