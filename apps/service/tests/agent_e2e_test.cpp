// End to end: the real kavro-agent pairs with the service, connects both channels, carries out
// operation requests that the service sends, and is shut out when its device is revoked.
#include "support/agent_process.hpp"
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace service_test {
namespace agent_e2e_test {

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Agent = AgentProcess;

class AgentEndToEnd : public ::testing::Test {
 protected:
  HttpReply fs(const json& body) {
    return post_json(svc.port(), "/api/devices/" + mac.device_id + "/fs", body, svc.admin());
  }

  RunningService svc;
  PairedDevice mac = svc.pair("Agent Mac", "macos");
  std::filesystem::path home = svc.folder() / "home";
};

TEST_F(AgentEndToEnd, ConnectsServesOperationsAndIsShutOutWhenRevoked) {
  std::filesystem::create_directories(home);
  std::ofstream(home / "hello.txt") << "hello from the agent's home\n";
  Agent agent(home, svc.port(), mac.credential);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.wait_output("Kavro account transport connected")) << agent.output();
  ASSERT_TRUE(agent.wait_output("Kavro mcp transport connected")) << agent.output();
  // Both status files appear with the service's "ready".
  for (int i = 0; i < 600 && !(std::filesystem::exists(home / ".config/kavro/connection-status.json") &&
                               std::filesystem::exists(home / ".config/kavro/mcp-connection-status.json"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(home / ".config/kavro/connection-status.json")) << agent.output();
  EXPECT_TRUE(std::filesystem::exists(home / ".config/kavro/mcp-connection-status.json")) << agent.output();

  const auto read = fs({{"mode", "read"}, {"path", "~/hello.txt"}});
  ASSERT_EQ(read.status, 200) << read.describe();
  EXPECT_EQ(read.json_body()["ok"], true) << read.body;
  EXPECT_EQ(read.json_body()["data"].value("content", ""), "hello from the agent's home\n") << read.body;

  const auto write = fs({{"mode", "write"}, {"path", "~/made-by-service.txt"}, {"content", "written"}});
  ASSERT_EQ(write.status, 200) << write.describe();
  EXPECT_EQ(write.json_body()["ok"], true) << write.body;
  EXPECT_EQ(slurp(home / "made-by-service.txt"), "written");

  const auto list = fs({{"mode", "list"}, {"path", "~"}});
  ASSERT_EQ(list.status, 200) << list.describe();
  EXPECT_NE(list.body.find("made-by-service.txt"), std::string::npos) << list.body;

  const auto refused = fs({{"mode", "chmod"}, {"path", "~/hello.txt"}});
  ASSERT_EQ(refused.status, 200) << refused.describe();
  EXPECT_EQ(refused.json_body().value("error", ""), "unknown operation") << refused.body;

  // A second request while the first still runs waits its turn in the service instead of
  // reaching the busy agent: both are answered.
  auto slow = std::async(std::launch::async, [this] {
    return fs({{"mode", "exec"}, {"command", "sleep 2; echo done"}});
  });
  const auto waited = fs({{"mode", "stat"}, {"path", "~/hello.txt"}});
  EXPECT_EQ(waited.status, 200) << waited.describe();
  EXPECT_TRUE(waited.json_body().value("ok", false)) << waited.describe();
  const auto done = slow.get();
  ASSERT_EQ(done.status, 200) << done.describe();
  EXPECT_EQ(done.json_body()["data"].value("stdout", ""), "done\n") << done.body;

  const auto revoked =
      post_json(svc.port(), "/api/account/devices/" + mac.device_id + "/revoke", json::object(), svc.admin());
  ASSERT_EQ(revoked.status, 200) << revoked.describe();
  EXPECT_TRUE(agent.wait_output("Kavro account authorization rejected (HTTP 401); retrying only that channel."))
      << agent.output();
  EXPECT_TRUE(agent.wait_output("Kavro mcp authorization rejected (HTTP 401); retrying only that channel."))
      << agent.output();
  const auto after = fs({{"mode", "read"}, {"path", "~/hello.txt"}});
  EXPECT_EQ(after.status, 404) << after.describe();
}

}  // namespace agent_e2e_test
}  // namespace service_test
