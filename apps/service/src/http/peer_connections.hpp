#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace service {

// Connections that have not yet shown a valid credential (no request with a device credential,
// a sign-in or a token; no accepted device channel), counted per peer key
// (PeerRateLimiter::peer_key): one address cannot hold more than `per_peer` of them, so it
// cannot take the slots that the connection cap leaves everyone else. Authenticated
// connections count only toward the connection cap. Used on the service's one I/O thread.
class UnauthenticatedConnections {
  struct State;

 public:
  // One connection's place in the count; it leaves the count when authenticated or destroyed.
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // Counts the connection under `key` (and no more where it counted before); false, and
    // counted nowhere, when that key holds its cap already. True at once once authenticated.
    bool count_under(const std::string& key);
    // The connection showed a valid credential: it counts no more.
    void authenticated();
    bool is_authenticated() const { return authenticated_; }
    const std::string& key() const { return key_; }

   private:
    void release();
    std::shared_ptr<State> state_;
    std::string key_;
    bool counted_ = false;
    bool authenticated_ = false;
  };

  explicit UnauthenticatedConnections(std::size_t per_peer);

  // A ticket counted nowhere yet.
  Ticket ticket() const { return Ticket(state_); }
  std::size_t per_peer() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace service
