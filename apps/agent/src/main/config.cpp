#include "main/config.hpp"

#include "environment.hpp"
#include "main/trim.hpp"

namespace {

constexpr std::string_view kDefaultAccountAddress = "ws://127.0.0.1:8788/agent/ws";

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

bool satisfies_gateway_rule(std::string_view address) {
  return address.starts_with("wss://") || address.starts_with("ws://127.0.0.1:") ||
         address.starts_with("ws://localhost:");
}

std::variant<GatewayAddresses, StartupError> gateway_addresses() {
  GatewayAddresses addresses;
  addresses.account = environment::variable("KAVRO_WS_URL").value_or(std::string(kDefaultAccountAddress));
  if (!satisfies_gateway_rule(addresses.account))
    return StartupError{"Use wss:// in production (ws:// only for loopback testing)"};

  auto mcp = environment::variable("KAVRO_MCP_WS_URL");
  if (mcp && !is_blank(*mcp)) {
    if (!satisfies_gateway_rule(*mcp) || *mcp == addresses.account)
      return StartupError{"MCP WebSocket URL must be secure and distinct from account URL"};
    addresses.mcp = std::move(mcp);
  }
  return addresses;
}
