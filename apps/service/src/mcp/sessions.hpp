#pragma once

#include "store/clock.hpp"
#include "store/database.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace service::mcp {

// The sessions of clients that speak the handshake revisions (2024-11-05 to 2025-11-25): each
// opened by an initialize request, bound to the grant that opened it, ended by DELETE or by
// being idle too long. They live in the service's database, so that a session opened on one
// instance serves on every other and a DELETE ends it everywhere; a session id is kept only as
// its SHA-256 hash.
class Sessions {
 public:
  static constexpr std::int64_t kIdleSeconds = 60 * 60;
  static constexpr std::size_t kMaxPerGrant = 32;

  Sessions(Database& database, const Clock& clock);

  // A new unguessable session id. At kMaxPerGrant, one of the grant's sessions ends first: one
  // that has served no request since its initialize (clients that probe and go away leave
  // those), else the least recently used.
  std::string open(const std::string& grant_id, const std::string& protocol_version);
  // The protocol version of a live session of this grant, which has now served a request.
  std::optional<std::string> use(const std::string& session_id, const std::string& grant_id);
  // Whether this grant has the live session; a notification keeps it alive but serves nothing.
  bool touch(const std::string& session_id, const std::string& grant_id);
  // Ends a session of this grant; false when there is none.
  bool close(const std::string& session_id, const std::string& grant_id);

 private:
  // Marks the live session used (and served); its protocol version, or nullopt.
  std::optional<std::string> mark(const std::string& session_id, const std::string& grant_id, bool served);

  Database& db_;
  const Clock& clock_;
};

}  // namespace service::mcp
