#pragma once

#include <string_view>

// The agent takes its whole configuration from these environment variables; the desktop app
// writes the first three into the job definition.
namespace kavro {

// The gateway addresses of the account and the mcp channel.
inline constexpr std::string_view account_gateway_variable = "KAVRO_WS_URL";
inline constexpr std::string_view mcp_gateway_variable = "KAVRO_MCP_WS_URL";
// The file that holds the device credential; else the credential itself, in the next one.
inline constexpr std::string_view device_token_file_variable = "KAVRO_DEVICE_TOKEN_FILE";
inline constexpr std::string_view device_token_variable = "KAVRO_DEVICE_TOKEN";
// Where the two connection-status files go instead of the config folder.
inline constexpr std::string_view account_status_file_variable = "KAVRO_CONNECTION_STATUS_FILE";
inline constexpr std::string_view mcp_status_file_variable = "KAVRO_MCP_CONNECTION_STATUS_FILE";

}  // namespace kavro
