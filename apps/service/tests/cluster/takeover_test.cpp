// Three instances on one PostgreSQL behind HAProxy (the documented configuration), the real
// kavro-agent connected through it. The instance holding the device's mcp channel is stopped,
// in order or killed outright: a call sent meanwhile ends with a clear error, the agent comes
// back through the balancer to another instance, calls go on, and nothing that existed before,
// nor any call answered before, is missing from the database after.
#include "support/agent_process.hpp"
#include "support/balancer_process.hpp"
#include "support/service_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temporary_postgres.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace service_test::takeover_test {
namespace {

// Column 0 of every row the query answers, sorted.
std::vector<std::string> rows(const std::string& uri, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.c_str()), &PQfinish);
  PGresult* result = PQexec(conn.get(), sql.c_str());
  std::vector<std::string> values;
  if (PQresultStatus(result) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(result); ++i) values.emplace_back(PQgetvalue(result, i, 0));
  } else {
    values.push_back(std::string("<") + PQerrorMessage(conn.get()) + ">");
  }
  PQclear(result);
  std::sort(values.begin(), values.end());
  return values;
}

// What must survive the loss of an instance: devices, pairings, access tokens, OAuth grants and
// tokens, and the tool-call records (by device, path and outcome).
constexpr const char* kKept =
    "SELECT 'device ' || id FROM devices UNION ALL SELECT 'pairing ' || id FROM pairings "
    "UNION ALL SELECT 'token ' || id FROM access_tokens UNION ALL SELECT 'grant ' || id FROM oauth_grants "
    "UNION ALL SELECT 'oauth token ' || encode(hash, 'hex') FROM oauth_tokens "
    "UNION ALL SELECT 'call ' || device_id || ' ' || path || ' ' || outcome FROM tool_calls";

bool tool_succeeded(const HttpReply& reply) {
  return reply.status == 200 && reply.json_body().contains("result") &&
         !reply.json_body()["result"].value("isError", false);
}

std::string tool_text(const HttpReply& reply) {
  const auto& content = reply.json_body()["result"]["content"];
  return content.is_array() && !content.empty() ? content[0].value("text", "") : reply.body;
}

// How the holder is lost, and the error of a call sent to it before the device came back: a
// holder stopped in order removes its rows (the device is offline until it reconnects); a
// killed one leaves them until they are stale, and the call ends at its time limit.
struct Loss {
  int signal;
  const char* name;
  const char* meanwhile;
};
void PrintTo(const Loss& loss, std::ostream* out) { *out << loss.name; }

class Takeover : public ::testing::TestWithParam<Loss> {
 protected:
  static constexpr int kInstances = 3;

  void SetUp() override {
    if (const auto why = TemporaryPostgres::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (BalancerProcess::program().empty()) GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
    cluster_ = std::make_unique<TemporaryPostgres>();
    uri_ = cluster_->create_database("kavro");
    const auto front = BalancerProcess::free_port();
    // A short time limit keeps the call sent to a killed holder short.
    const std::vector<std::string> options{"--database",      uri_,        "--public-origin",
                                           "http://127.0.0.1:" + std::to_string(front),
                                           "--trusted-proxy", "127.0.0.1", "--fs-timeout",
                                           "3"};
    std::vector<unsigned short> ports;
    for (int i = 0; i < kInstances; ++i) {
      instances_.push_back(std::make_unique<ServiceProcess>(options));
      ASSERT_NE(instances_.back()->port(), 0) << instances_.back()->log();
      ports.push_back(instances_.back()->port());
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-takeover-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    balancer_ = std::make_unique<BalancerProcess>(folder_, front, ports);
    ASSERT_TRUE(balancer_->ready()) << balancer_->log();
    front_ = front;

    // Paired through the balancer, approved at an instance (the admin token is each one's own).
    const auto started = post_json(front_, "/api/desktop/pair/start", {{"name", "Mac"}, {"os", "macos"}});
    ASSERT_EQ(started.status, 200) << started.describe();
    const auto approved =
        post_json(instances_[0]->port(), "/api/account/pairings/" + started.json_body().value("userCode", "") +
                                             "/approve",
                  json::object(), {{"authorization", instances_[0]->admin_authorization()}});
    ASSERT_EQ(approved.status, 200) << approved.describe();
    device_id_ = approved.json_body().value("deviceId", "");
    const auto token = post_json(instances_[1]->port(), "/api/account/tokens",
                                 {{"name", "probe"}, {"scopes", "files:read"}},
                                 {{"authorization", instances_[1]->admin_authorization()}});
    ASSERT_EQ(token.status, 200) << token.describe();
    token_ = token.json_body().value("token", "");

    const auto home = folder_ / "home";
    std::filesystem::create_directories(home);
    for (int i = 0; i < 12; ++i) std::ofstream(home / ("f" + std::to_string(i))) << i;
    agent_ = std::make_unique<AgentProcess>(home, front_, started.json_body().value("credential", ""));
    ASSERT_TRUE(agent_->started());
  }
  void TearDown() override {
    agent_.reset();
    balancer_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Both channels of the device held by an instance other than `not_by` (an instance id).
  bool held_by_other_than(const std::string& not_by) {
    return rows(uri_, "SELECT count(*) FROM channel_holders WHERE device_id = '" + device_id_ +
                          "' AND instance_id <> '" + not_by + "'") == std::vector<std::string>{"2"};
  }
  // The process of the instance registered under `id`.
  ServiceProcess* instance_named(const std::string& id) {
    for (auto& instance : instances_) {
      if (instance->log().find("instance " + id + " registered") != std::string::npos) return instance.get();
    }
    return nullptr;
  }
  // get_file_info on ~/f<n> at `port`; the path is kept when the call succeeded.
  HttpReply stat(unsigned short port, int n) {
    const auto path = "~/f" + std::to_string(n);
    auto reply = call_tool(port, token_, "get_file_info", {{"path", path}, {"device", device_id_}});
    if (tool_succeeded(reply)) answered_.push_back("call " + device_id_ + " " + path + " ok");
    return reply;
  }

  std::unique_ptr<TemporaryPostgres> cluster_;
  std::string uri_;
  std::vector<std::unique_ptr<ServiceProcess>> instances_;
  std::filesystem::path folder_;
  std::unique_ptr<BalancerProcess> balancer_;
  unsigned short front_ = 0;
  std::string device_id_;
  std::string token_;
  std::unique_ptr<AgentProcess> agent_;
  std::vector<std::string> answered_;  // the records of calls answered with success
};

TEST_P(Takeover, TheAgentMovesToALiveInstanceCallsGoOnAndNothingIsLost) {
  const auto loss = GetParam();
  ASSERT_TRUE(eventually([&] { return held_by_other_than(""); })) << agent_->output();

  // Calls through the balancer land on every instance; the last ones go to the holder itself,
  // and it is lost right after the last answer came back.
  for (int n = 0; n < 6; ++n) {
    const auto reply = stat(front_, n);
    EXPECT_TRUE(tool_succeeded(reply)) << reply.describe();
  }
  const auto holder = rows(uri_, "SELECT instance_id FROM channel_holders WHERE device_id = '" + device_id_ +
                                     "' AND channel = 'mcp'");
  ASSERT_EQ(holder.size(), 1u);
  ServiceProcess* victim = instance_named(holder[0]);
  ASSERT_NE(victim, nullptr);
  for (int n = 6; n < 8; ++n) {
    const auto reply = stat(victim->port(), n);
    EXPECT_TRUE(tool_succeeded(reply)) << reply.describe();
  }
  // Held still, so that a call can reach the lost holder before the device is back.
  ASSERT_EQ(::kill(agent_->pid(), SIGSTOP), 0);
  const auto before = rows(uri_, kKept);
  victim->signal(loss.signal);
  const auto status = victim->wait_exit();
  if (loss.signal == SIGKILL) {
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << victim->log();
  }
  std::vector<ServiceProcess*> live;
  for (auto& instance : instances_) {
    if (instance.get() != victim) live.push_back(instance.get());
  }

  const auto meanwhile = stat(live[0]->port(), 8);
  ASSERT_EQ(meanwhile.status, 200) << meanwhile.describe();
  EXPECT_TRUE(meanwhile.json_body()["result"].value("isError", false)) << meanwhile.describe();
  EXPECT_NE(tool_text(meanwhile).find(loss.meanwhile), std::string::npos) << meanwhile.describe();

  // The agent, running again, finds its channel gone and comes back through the balancer.
  ASSERT_EQ(::kill(agent_->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return held_by_other_than(holder[0]); })) << agent_->output();
  for (int n = 9; n < 12; ++n) {
    const auto reply = stat(front_, n);
    EXPECT_TRUE(tool_succeeded(reply)) << reply.describe();
  }
  // From each live instance too: whichever holds the device now, the other forwards to it.
  for (auto* instance : live) {
    const auto reply = stat(instance->port(), 0);
    EXPECT_TRUE(tool_succeeded(reply)) << reply.describe();
  }

  const auto after = rows(uri_, kKept);
  for (const auto& row : before) EXPECT_TRUE(std::binary_search(after.begin(), after.end(), row)) << row;
  for (const auto& row : answered_) EXPECT_TRUE(std::binary_search(after.begin(), after.end(), row)) << row;
  EXPECT_EQ(answered_.size(), 13u);
}

INSTANTIATE_TEST_SUITE_P(Cluster, Takeover,
                         ::testing::Values(Loss{SIGTERM, "Sigterm", "is offline"},
                                           Loss{SIGKILL, "Sigkill", "did not answer within 3 seconds"}),
                         [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace service_test::takeover_test
