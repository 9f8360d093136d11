// The agent's gateway sessions, end to end: the real agent against a scripted gateway.
#include <gtest/gtest.h>

#include "support/connected_agent.hpp"

namespace {

using testing_support::ConnectedAgent;
using testing_support::fs_request;

TEST(GatewaySession, RoundTripsAnOperationRequestThroughTheDispatcher) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  auto request = fs_request("unknown-thing");
  const auto result = setup.request(request);
  ASSERT_TRUE(result) << setup.agent->output();
  EXPECT_EQ(result->dump(), nlohmann::json({{"type", "fs_result"},
                                            {"id", request["id"]},
                                            {"ok", false},
                                            {"error", "unknown operation"}})
                                .dump());
}

}  // namespace
