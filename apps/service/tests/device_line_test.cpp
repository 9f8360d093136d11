// A device carries out one operation at a time: the admin fs API and MCP tool calls to one
// device wait in the same line, in arrival order, with one limit on how many may wait.
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <string>
#include <vector>

namespace service_test::device_line {
namespace {

class DeviceLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto reply =
        post_json(svc.port(), "/api/account/tokens", {{"name", "probe"}, {"scopes", "files:read"}}, svc.admin());
    ASSERT_EQ(reply.status, 200) << reply.describe();
    token = reply.json_body().value("token", "");
  }

  // A stat of `path`, by the admin fs API (even i) or as an MCP tool call (odd i).
  std::future<HttpReply> stat(int i, const std::string& path) {
    return std::async(std::launch::async, [this, i, path] {
      if (i % 2 == 0) {
        return post_json(svc.port(), "/api/devices/" + mac.device_id + "/fs", {{"mode", "stat"}, {"path", path}},
                         svc.admin());
      }
      return call_tool(svc.port(), token, "get_file_info", {{"path", path}});
    });
  }

  std::size_t waiting() {
    std::promise<std::size_t> count;
    boost::asio::post(svc.service().io(), [&] { count.set_value(svc.service().gateway().waiting(mac.device_id)); });
    return count.get_future().get();
  }

  RunningService svc;
  PairedDevice mac = svc.pair("Mac");
  std::string token;
};

bool tool_succeeded(const HttpReply& reply) {
  return reply.status == 200 && !reply.json_body()["result"].value("isError", false);
}

TEST_F(DeviceLine, AdminAndMcpCallsToOneDeviceWaitInOneLineAndAllSucceedInOrder) {
  DeviceClient account(svc.port(), kAccountPath, mac.credential);
  DeviceClient mcp(svc.port(), kMcpPath, mac.credential);
  ASSERT_EQ(account.read(), "ready");
  ASSERT_EQ(mcp.read(), "ready");

  // The first call reaches the device, which holds it; the others, by both routes, wait in
  // the service up to the limit.
  const auto limit = static_cast<int>(service::DeviceQueue::kMaxWaiting);
  std::vector<std::future<HttpReply>> replies;
  replies.push_back(stat(0, "/p0"));
  const auto first = json::parse(mcp.read(), nullptr, false);
  ASSERT_EQ(first.value("path", ""), "/p0") << first;
  for (int i = 1; i <= limit; ++i) {
    replies.push_back(stat(i, "/p" + std::to_string(i)));
    // One at a time, so that the order they arrive in is known.
    ASSERT_TRUE(eventually([&] { return waiting() == static_cast<std::size_t>(i); }));
  }

  // The line is full: by either route the answer is busy at once, and nothing reaches the device.
  const auto admin_busy = stat(0, "/over").get();
  EXPECT_EQ(admin_busy.status, 409) << admin_busy.describe();
  const auto tool_busy = stat(1, "/over").get();
  EXPECT_EQ(tool_busy.json_body()["result"]["content"][0].value("text", ""), "device is busy") << tool_busy.describe();

  mcp.send(
      json{{"type", "fs_result"}, {"id", first.value("id", "")}, {"ok", true}, {"data", {{"path", "/p0"}}}}.dump());
  for (int i = 1; i <= limit; ++i) EXPECT_EQ(answer_next(mcp), "/p" + std::to_string(i));

  for (int i = 0; i <= limit; ++i) {
    const auto reply = replies[i].get();
    if (i % 2 == 0) {
      EXPECT_EQ(reply.status, 200) << i << ": " << reply.describe();
      EXPECT_EQ(reply.json_body()["data"].value("path", ""), "/p" + std::to_string(i)) << reply.describe();
    } else {
      EXPECT_TRUE(tool_succeeded(reply)) << i << ": " << reply.describe();
      EXPECT_EQ(reply.json_body()["result"]["structuredContent"].value("path", ""), "/p" + std::to_string(i))
          << reply.describe();
    }
  }
}

}  // namespace
}  // namespace service_test::device_line
