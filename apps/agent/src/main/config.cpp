#include "main/config.hpp"

#include <boost/url/parse.hpp>

#include "environment.hpp"
#include "main/trim.hpp"

namespace {

constexpr std::string_view kDefaultAccountAddress = "ws://127.0.0.1:8788/agent/ws";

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
