#pragma once

#include "store/database.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace service::oauth {

// An authorization request waiting for the user's answer on the consent page.
struct PendingAuthorization {
  std::string client_id;
  std::string client_name;
  bool self_named = false;  // a registered client's own name
  std::string redirect_uri;
  std::string state;
  std::string code_challenge;
  std::string scope;
  std::string resource;
  std::string issuer;  // the origin the client reached us by, for the redirect's "iss"
  std::string peer;    // PeerRateLimiter::peer_key of who asked
  std::int64_t expires_at = 0;
};

// The authorizations waiting for an answer, in the service's database, so that the consent
// page and the answer may reach any instance. Each is named by the random id in the consent
// page's address and kept under that id's SHA-256 hash. The limits are counted in the
// database: they hold for all instances together.
class PendingAuthorizations {
 public:
  struct Limits {
    std::size_t per_peer = 10;
    std::size_t in_all = 1000;
  };

  PendingAuthorizations(Database& database, Limits limits);

  // Keeps the authorization under `id`. Expired ones go first; then, when its peer is at its
  // limit, the peer's own oldest; when everyone together is at the limit, the oldest of the
  // peer holding the most, so that a flood from many addresses still cannot push out the one a
  // person is answering.
  void add(const std::string& id, const PendingAuthorization& pending, std::int64_t now);
  // The authorization while it waits.
  std::optional<PendingAuthorization> find(const std::string& id, std::int64_t now);
  // Removes and answers the authorization: of two answers to one, on any instances, only one
  // gets it.
  std::optional<PendingAuthorization> take(const std::string& id, std::int64_t now);

 private:
  void make_room(const std::string& peer, std::int64_t now);

  Database& db_;
  Limits limits_;
};

}  // namespace service::oauth
