#pragma once

#include "clock.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace service::mcp {

// The sessions of clients that speak the handshake revisions (2024-11-05 to 2025-11-25): each
// opened by an initialize request, bound to the grant that opened it, ended by DELETE or by
// being idle too long.
class Sessions {
 public:
  static constexpr std::int64_t kIdleSeconds = 60 * 60;
  static constexpr std::size_t kMaxPerGrant = 32;

  explicit Sessions(const Clock& clock);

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
  struct Session {
    std::string grant_id;
    std::string protocol_version;
    std::int64_t last_used = 0;   // clock seconds, for the idle limit
    std::uint64_t use_order = 0;  // orders uses within one second too
    bool served = false;
  };
  void expire();
  Session* live(const std::string& session_id, const std::string& grant_id);

  const Clock& clock_;
  std::map<std::string, Session> sessions_;
  std::uint64_t uses_ = 0;
};

}  // namespace service::mcp
