// Two instances of the real service on one PostgreSQL database: whichever instance answers, the
// account page's device list and MCP's list_devices show a device online while any live
// instance holds its channels, per channel (each may be held by a different instance), and
// offline once they close.
#include "support/agent_process.hpp"
#include "support/service_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temporary_postgres.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace service_test::online_view_test {
namespace {

// What an instance shows of one device.
struct View {
  bool account = false;  // accountOnline on the account page
  bool mcp = false;      // mcpOnline on the account page
  bool listed = false;   // online in MCP list_devices
  bool operator==(const View&) const = default;
};
std::ostream& operator<<(std::ostream& out, const View& v) {
  return out << "{account " << v.account << ", mcp " << v.mcp << ", list_devices " << v.listed << "}";
}

class OnlineView : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = TemporaryPostgres::unavailable(); !why.empty()) GTEST_SKIP() << why;
    cluster_ = std::make_unique<TemporaryPostgres>();
    const auto uri = cluster_->create_database("kavro");
    for (int i = 0; i < 2; ++i) {
      instances_.push_back(std::make_unique<ServiceProcess>(std::vector<std::string>{"--database", uri}));
      ASSERT_NE(instances_.back()->port(), 0) << instances_.back()->log();
    }
    auto& a = *instances_[0];
    const auto started = post_json(a.port(), "/api/desktop/pair/start", {{"name", "Mac"}, {"os", "macos"}});
    ASSERT_EQ(started.status, 200) << started.describe();
    credential_ = started.json_body().value("credential", "");
    const auto approved =
        post_json(a.port(), "/api/account/pairings/" + started.json_body().value("userCode", "") + "/approve",
                  json::object(), {{"authorization", a.admin_authorization()}});
    ASSERT_EQ(approved.status, 200) << approved.describe();
    device_id_ = approved.json_body().value("deviceId", "");
    const auto token = post_json(a.port(), "/api/account/tokens", {{"name", "probe"}, {"scopes", "files:read"}},
                                 {{"authorization", a.admin_authorization()}});
    ASSERT_EQ(token.status, 200) << token.describe();
    token_ = token.json_body().value("token", "");
  }

  View view(ServiceProcess& service) {
    View v;
    const auto page = send_request(service.port(), "GET", "/api/account/devices", "",
                                   {{"authorization", service.admin_authorization()}});
    for (const auto& d : page.json_body().value("devices", json::array())) {
      if (d.value("id", "") != device_id_) continue;
      v.account = d.value("accountOnline", false);
      v.mcp = d.value("mcpOnline", false);
    }
    const auto listed = call_tool(service.port(), token_, "list_devices", json::object());
    const auto devices = listed.json_body()["result"]["structuredContent"].value("devices", json::array());
    for (const auto& d : devices) {
      if (d.value("id", "") == device_id_) v.listed = d.value("online", false);
    }
    return v;
  }
  // Both instances show the device as `expected`, polled until they do (the bound only turns a
  // hang into a failure).
  void expect_everywhere(const View& expected) {
    for (auto& instance : instances_) {
      View seen;
      EXPECT_TRUE(eventually([&] { return (seen = view(*instance)) == expected; }))
          << "instance on port " << instance->port() << " shows " << seen << ", expected " << expected;
    }
  }

  std::unique_ptr<TemporaryPostgres> cluster_;
  std::vector<std::unique_ptr<ServiceProcess>> instances_;
  std::string credential_;
  std::string device_id_;
  std::string token_;
};

TEST_F(OnlineView, TheRealAgentAtOneInstanceIsOnlineAtBothAndOfflineAtBothOnceItStops) {
  const auto folder = std::filesystem::temp_directory_path() / ("kavro-online-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "home");
  auto agent = std::make_unique<AgentProcess>(folder / "home", instances_[0]->port(), credential_);
  ASSERT_TRUE(agent->started());
  expect_everywhere({true, true, true});

  agent.reset();
  expect_everywhere({false, false, false});
  std::filesystem::remove_all(folder);
}

TEST_F(OnlineView, EachChannelCountsWhereverItIsHeldAndTheDeviceIsListedOnlineOnlyWithBoth) {
  auto account = std::make_unique<DeviceClient>(instances_[0]->port(), kAccountPath, credential_);
  ASSERT_EQ(account->read(), "ready");
  expect_everywhere({true, false, false});

  auto mcp = std::make_unique<DeviceClient>(instances_[1]->port(), kMcpPath, credential_);
  ASSERT_EQ(mcp->read(), "ready");
  expect_everywhere({true, true, true});

  mcp.reset();
  expect_everywhere({true, false, false});
  account.reset();
  expect_everywhere({false, false, false});
}

}  // namespace
}  // namespace service_test::online_view_test
