// Two instances on one PostgreSQL behind the HAProxy configuration that docs/cluster/haproxy.cfg
// gives, run on loopback: its health check finds them, and an MCP session and a device's
// WebSocket upgrade go through it.
#include "support/balancer_process.hpp"
#include "support/service_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temporary_postgres.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace service_test {
namespace balancer_test {

class Balancer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = TemporaryPostgres::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (BalancerProcess::program().empty()) GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
    cluster_ = std::make_unique<TemporaryPostgres>();
    const auto uri = cluster_->create_database("kavro");
    front_ = BalancerProcess::free_port();
    const std::vector<std::string> options{"--database", uri, "--public-origin",
                                           "http://127.0.0.1:" + std::to_string(front_), "--trusted-proxy",
                                           "127.0.0.1"};
    first_ = std::make_unique<ServiceProcess>(options);
    second_ = std::make_unique<ServiceProcess>(options);
    ASSERT_NE(first_->port(), 0) << first_->log();
    ASSERT_NE(second_->port(), 0) << second_->log();
    balancer_ = std::make_unique<BalancerProcess>(first_->folder(), front_,
                                                  std::vector<unsigned short>{first_->port(), second_->port()});
    ASSERT_TRUE(balancer_->ready()) << balancer_->log();
  }
  std::string haproxy_log() const { return balancer_->log(); }

  std::unique_ptr<TemporaryPostgres> cluster_;
  std::unique_ptr<ServiceProcess> first_, second_;
  unsigned short front_ = 0;
  std::unique_ptr<BalancerProcess> balancer_;
};

TEST_F(Balancer, AnMcpSessionAndADeviceChannelGoThroughTheDocumentedConfiguration) {
  const auto made = post_json(first_->port(), "/api/account/tokens", {{"name", "balanced"}, {"scopes", "files:read"}},
                              {{"authorization", first_->admin_authorization()}});
  ASSERT_EQ(made.status, 200) << made.describe();
  Headers headers{{"authorization", "Bearer " + made.json_body().value("token", "")},
                  {"accept", "application/json, text/event-stream"}};
  const auto opened =
      post_json(front_, "/mcp",
                {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                 {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                             {"clientInfo", {{"name", "balanced"}, {"version", "1"}}}}}},
                headers);
  ASSERT_EQ(opened.status, 200) << opened.describe() << "\n" << haproxy_log();
  headers["mcp-session-id"] = opened.header("mcp-session-id");
  headers["mcp-protocol-version"] = "2025-06-18";
  // Each on a connection of its own, so the balancer spreads them over both instances.
  for (int id = 2; id < 8; ++id) {
    const auto listed = post_json(front_, "/mcp", {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}}, headers);
    EXPECT_EQ(listed.status, 200) << listed.describe();
  }

  // A device paired through the balancer opens its channel through it: the WebSocket upgrade.
  const auto started = post_json(front_, "/api/desktop/pair/start", {{"name", "Balanced Mac"}, {"os", "macos"}});
  ASSERT_EQ(started.status, 200) << started.describe();
  // Approved on an instance directly: the admin token is each instance's own.
  const auto approved =
      post_json(first_->port(), "/api/account/pairings/" + started.json_body().value("userCode", "") + "/approve",
                json::object(), {{"authorization", first_->admin_authorization()}});
  ASSERT_EQ(approved.status, 200) << approved.describe();
  DeviceClient device(front_, kMcpPath, started.json_body().value("credential", ""));
  EXPECT_EQ(device.handshake_status(), 101);
  EXPECT_EQ(device.read(), "ready");
}

}  // namespace balancer_test
}  // namespace service_test
