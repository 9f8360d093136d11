#include "app/config.hpp"

#include <boost/url/parse.hpp>
#include <kavro/agent_environment.hpp>
#include <kavro/channels.hpp>
#include <string>

#include "app/trim.hpp"
#include "core/environment.hpp"

namespace {

// The account channel of a service on this machine.
std::string default_account_address() {
  return "ws://127.0.0.1:" + std::to_string(kavro::local_service_port) + std::string(kavro::account_channel_path);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

bool satisfies_gateway_rule(std::string_view address) {
  if (address.starts_with("wss://")) return true;
  if (!address.starts_with("ws://127.0.0.1:") && !address.starts_with("ws://localhost:")) return false;
  // The prefix alone would let "ws://127.0.0.1:1@elsewhere/" through, and with it the
  // credential in the clear: the host is what counts, and no user part may come before it.
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed || parsed->has_userinfo()) return false;
  const auto host = parsed->encoded_host();
  return host == "127.0.0.1" || host == "localhost";
}

std::variant<GatewayAddresses, StartupError> gateway_addresses() {
  GatewayAddresses addresses;
  addresses.account = environment::variable(kavro::account_gateway_variable).value_or(default_account_address());
  if (!satisfies_gateway_rule(addresses.account))
    return StartupError{"Use wss:// in production (ws:// only for loopback testing)"};

  auto mcp = environment::variable(kavro::mcp_gateway_variable);
  if (mcp && !is_blank(*mcp)) {
    if (!satisfies_gateway_rule(*mcp) || *mcp == addresses.account)
      return StartupError{"MCP WebSocket URL must be secure and distinct from account URL"};
    addresses.mcp = std::move(mcp);
  }
  return addresses;
}
