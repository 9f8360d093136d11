/*
 * Builds the standard environment, applies the caller's overrides and starts the agent. It takes
 * the account connection first, then the mcp connection only when the mcp URL variable survived
 * the overrides.
 */
#include "support/connected_agent.hpp"

namespace testing_support {

ConnectedAgent::ConnectedAgent(const Environment& extra) {
  Environment environment = agent_environment(home, gateway);
  for (const auto& [name, value] : extra) {
    // An empty value erases the variable, which lets a test start the agent without one of its
    // channels.
    if (value.empty()) {
      environment.erase(name);
    } else {
      environment[name] = value;
    }
  }
  agent = std::make_unique<AgentProcess>(environment);
  account = gateway.next_connection(kAccountPath);
  // The wait's result is not checked; a test that needs the session must check account or the
  // output itself.
  agent->wait_stdout("Kavro account transport connected; account-bound device credentials enforced");
  if (environment.contains("KAVRO_MCP_WS_URL")) {
    mcp = gateway.next_connection(kMcpPath);
    agent->wait_stdout("Kavro mcp transport connected; account-bound device credentials enforced");
  }
}

std::optional<nlohmann::json> ConnectedAgent::request(const nlohmann::json& request,
                                                      std::chrono::milliseconds timeout) {
  // Without an mcp connection there is nothing to send on, so there is no response.
  if (!mcp) return std::nullopt;
  return mcp->request(request, timeout);
}

}  // namespace testing_support
