#pragma once

#include <string_view>

// The files through which the desktop app and the agent meet: all in one private folder under
// the user's home directory. Each program finds the other's files by these names.
namespace kavro {

// Relative to the home directory; 0700, since it holds the credential.
inline constexpr std::string_view config_folder = ".config/kavro";

// The device credential: the app writes it after pairing, the agent reads it at start.
inline constexpr std::string_view device_token_file = "device-token";
// The access settings: the app writes them, the agent reads them for every operation.
inline constexpr std::string_view access_policy_file = "access-policy.json";
// One connection-status file per channel: the agent writes it, the app reads it.
inline constexpr std::string_view account_status_file = "connection-status.json";
inline constexpr std::string_view mcp_status_file = "mcp-connection-status.json";

}  // namespace kavro
