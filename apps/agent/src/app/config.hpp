#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/startup_error.hpp"

// The two gateway addresses, taken from the environment.
struct GatewayAddresses {
  std::string account;
  std::optional<std::string> mcp;  // no mcp channel when absent
};

// KAVRO_WS_URL (default ws://127.0.0.1:8788/agent/ws) and KAVRO_MCP_WS_URL, checked.
std::variant<GatewayAddresses, StartupError> gateway_addresses();

// --- For the fuzz target: the rule that `gateway_addresses` applies, on its own.
// Unencrypted addresses only towards the local machine, with an explicit port.
bool satisfies_gateway_rule(std::string_view address);
