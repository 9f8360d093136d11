#pragma once

#include <string_view>

// The members of a connection-status file: the agent writes them, the desktop app reads them.
// {"channel":"mcp","connected":true,"last_heartbeat":1765620000,"pid":812}
namespace kavro::status_member {

inline constexpr std::string_view channel = "channel";                // the channel's name
inline constexpr std::string_view connected = "connected";            // always true
inline constexpr std::string_view last_heartbeat = "last_heartbeat";  // seconds since 1970
inline constexpr std::string_view pid = "pid";                        // the agent's process id

}  // namespace kavro::status_member
