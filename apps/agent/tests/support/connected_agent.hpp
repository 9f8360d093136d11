#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/agent_process.hpp"
#include "support/temp_home.hpp"
#include "support/test_gateway.hpp"

namespace testing_support {

// The usual end-to-end setup: a temporary home, a test gateway, and the real agent connected
// to it on both channels; the constructor returns once both sessions are up and listening for
// an interrupt. `extra` adds to or replaces the agent's environment (an empty value
// removes the variable).
class ConnectedAgent {
 public:
  explicit ConnectedAgent(const Environment& extra = {});

  TempHome home;
  TestGateway gateway;
  std::unique_ptr<AgentProcess> agent;
  std::shared_ptr<GatewayConnection> account;  // null when the channel did not connect
  std::shared_ptr<GatewayConnection> mcp;

  // Sends an "fs_request" on the mcp channel and waits for its "fs_result".
  std::optional<nlohmann::json> request(const nlohmann::json& request, std::chrono::milliseconds timeout = kWait);
};

}  // namespace testing_support
