// Two instances of the real service on one PostgreSQL database, a scripted device connected to
// one of them: operations sent to the other reach the device through the database, in the
// device's one line; a stopping holder answers with a clear error; the newest channel wins;
// requests and answers whose notifications were missed are found once listening again.
#include "support/balancer_process.hpp"
#include "support/service_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temporary_postgres.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace service_test::forwarding_test {
namespace {

std::string query_one(const std::string& uri, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.c_str()), &PQfinish);
  PGresult* result = PQexec(conn.get(), sql.c_str());
  std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                          ? PQgetvalue(result, 0, 0)
                          : std::string("<") + PQerrorMessage(conn.get()) + ">";
  PQclear(result);
  return value;
}

class Forwarding : public ::testing::Test {
 protected:
  virtual std::vector<std::string> instance_options() { return {}; }
  void SetUp() override {
    if (const auto why = TemporaryPostgres::unavailable(); !why.empty()) GTEST_SKIP() << why;
    cluster_ = std::make_unique<TemporaryPostgres>();
    uri_ = cluster_->create_database("kavro");
    auto options = instance_options();
    options.insert(options.end(), {"--database", uri_});
    a_ = std::make_unique<ServiceProcess>(options);
    b_ = std::make_unique<ServiceProcess>(options);
    ASSERT_NE(a_->port(), 0) << a_->log();
    ASSERT_NE(b_->port(), 0) << b_->log();

    const auto started = post_json(a_->port(), "/api/desktop/pair/start", {{"name", "Mac"}, {"os", "macos"}});
    ASSERT_EQ(started.status, 200) << started.describe();
    credential_ = started.json_body().value("credential", "");
    const auto code = started.json_body().value("userCode", "");
    const auto approved = post_json(a_->port(), "/api/account/pairings/" + code + "/approve", json::object(),
                                    {{"authorization", a_->admin_authorization()}});
    ASSERT_EQ(approved.status, 200) << approved.describe();
    device_id_ = approved.json_body().value("deviceId", "");
    const auto token = post_json(b_->port(), "/api/account/tokens", {{"name", "probe"}, {"scopes", "files:read"}},
                                 {{"authorization", b_->admin_authorization()}});
    ASSERT_EQ(token.status, 200) << token.describe();
    token_ = token.json_body().value("token", "");
  }

  std::future<HttpReply> fs(ServiceProcess& service, const std::string& path) {
    return std::async(std::launch::async, [this, &service, path] {
      return post_json(service.port(), "/api/devices/" + device_id_ + "/fs", {{"mode", "stat"}, {"path", path}},
                       {{"authorization", service.admin_authorization()}});
    });
  }
  std::future<HttpReply> tool(ServiceProcess& service, const std::string& path) {
    return std::async(std::launch::async, [this, &service, path] {
      return call_tool(service.port(), token_, "get_file_info", {{"path", path}});
    });
  }
  // Rows recording who holds the channel of the device.
  std::string holders(const std::string& channel) {
    return query_one(uri_, "SELECT count(*) FROM channel_holders WHERE channel = '" + channel + "'");
  }
  std::string taken() { return query_one(uri_, "SELECT count(*) FROM forwarded_calls WHERE outcome = 'taken'"); }

  std::unique_ptr<TemporaryPostgres> cluster_;
  std::string uri_;
  std::unique_ptr<ServiceProcess> a_;
  std::unique_ptr<ServiceProcess> b_;
  std::string credential_;
  std::string device_id_;
  std::string token_;
};

bool tool_answered(const HttpReply& reply, const std::string& path) {
  return reply.status == 200 && !reply.json_body()["result"].value("isError", false) &&
         reply.json_body()["result"]["structuredContent"].value("path", "") == path;
}

TEST_F(Forwarding, CallsToTheOtherInstanceReachTheDeviceInOrderAndStoppingHolderAnswersClearly) {
  // Held nowhere: offline, by either route.
  const auto offline = fs(*b_, "/none").get();
  EXPECT_EQ(offline.status, 503) << offline.describe();
  EXPECT_NE(offline.body.find("offline"), std::string::npos) << offline.describe();

  DeviceClient account(a_->port(), kAccountPath, credential_);
  DeviceClient mcp(a_->port(), kMcpPath, credential_);
  ASSERT_EQ(account.read(), "ready");
  ASSERT_EQ(mcp.read(), "ready");
  ASSERT_TRUE(eventually([&] { return holders("mcp") == "1" && holders("account") == "1"; }));

  // The first call, sent to B, reaches the device at A, which holds it; two more, by both
  // routes, wait at A behind it, in the order they came.
  auto first = fs(*b_, "/p0");
  const auto request = json::parse(mcp.read(), nullptr, false);
  ASSERT_EQ(request.value("path", ""), "/p0") << request;
  auto second = tool(*b_, "/p1");
  ASSERT_TRUE(eventually([&] { return taken() == "2"; }));
  auto third = fs(*b_, "/p2");
  ASSERT_TRUE(eventually([&] { return taken() == "3"; }));
  mcp.send(
      json{{"type", "fs_result"}, {"id", request.value("id", "")}, {"ok", true}, {"data", {{"path", "/p0"}}}}.dump());
  EXPECT_EQ(answer_next(mcp), "/p1");
  EXPECT_EQ(answer_next(mcp), "/p2");
  const auto one = first.get();
  EXPECT_EQ(one.status, 200) << one.describe();
  EXPECT_EQ(one.json_body()["data"].value("path", ""), "/p0") << one.describe();
  const auto two = second.get();
  EXPECT_TRUE(tool_answered(two, "/p1")) << two.describe();
  const auto three = third.get();
  EXPECT_EQ(three.status, 200) << three.describe();
  EXPECT_EQ(three.json_body()["data"].value("path", ""), "/p2") << three.describe();

  // A call waiting at A when A is told to stop: B answers with the reason.
  auto waiting = fs(*b_, "/p3");
  EXPECT_EQ(json::parse(mcp.read(), nullptr, false).value("path", ""), "/p3");
  a_->signal(SIGTERM);
  const auto stopped = waiting.get();
  EXPECT_EQ(stopped.status, 503) << stopped.describe();
  EXPECT_NE(stopped.body.find("this service instance is stopping; try again"), std::string::npos) << stopped.describe();
  EXPECT_EQ(mcp.read().rfind("<closed", 0), 0u);
  EXPECT_EQ(account.read().rfind("<closed", 0), 0u);
  const auto status = a_->wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << a_->log();
  // A's rows went with it: the device is offline until it connects again.
  const auto gone = fs(*b_, "/gone").get();
  EXPECT_EQ(gone.status, 503) << gone.describe();
  EXPECT_NE(gone.body.find("offline"), std::string::npos) << gone.describe();

  // The device connects again, to B this time: calls there succeed.
  DeviceClient account_again(b_->port(), kAccountPath, credential_);
  DeviceClient mcp_again(b_->port(), kMcpPath, credential_);
  ASSERT_EQ(account_again.read(), "ready");
  ASSERT_EQ(mcp_again.read(), "ready");
  auto after = tool(*b_, "/p4");
  EXPECT_EQ(answer_next(mcp_again), "/p4");
  const auto answered = after.get();
  EXPECT_TRUE(tool_answered(answered, "/p4")) << answered.describe();
}

TEST_F(Forwarding, TheNewestChannelOfADeviceWinsAcrossInstances) {
  DeviceClient older(a_->port(), kMcpPath, credential_);
  ASSERT_EQ(older.read(), "ready");
  ASSERT_TRUE(eventually([&] { return holders("mcp") == "1"; }));

  // After a restart the device connects to B while A still has the old channel open: A closes it.
  DeviceClient newer(b_->port(), kMcpPath, credential_);
  ASSERT_EQ(newer.read(), "ready");
  EXPECT_EQ(older.read().rfind("<closed", 0), 0u);
  // Let go at A too (the account page shows it online, held at B).
  ASSERT_TRUE(eventually([&] {
    return a_->log().find("mcp channel closed: device " + device_id_) != std::string::npos;
  })) << a_->log();

  // A call through A now goes to the newer channel, at B.
  auto reply = fs(*a_, "/newest");
  EXPECT_EQ(answer_next(newer), "/newest");
  const auto answer = reply.get();
  EXPECT_EQ(answer.status, 200) << answer.describe();
  EXPECT_EQ(answer.json_body()["data"].value("path", ""), "/newest") << answer.describe();
}

TEST_F(Forwarding, RequestsAndAnswersTooLargeForANotificationTravelInTheirRowsAndKeepTheDevicesOrder) {
  DeviceClient mcp(a_->port(), kMcpPath, credential_);
  ASSERT_EQ(mcp.read(), "ready");
  auto account = std::make_unique<DeviceClient>(a_->port(), kAccountPath, credential_);
  ASSERT_EQ(account->read(), "ready");
  ASSERT_TRUE(eventually([&] { return holders("mcp") == "1" && holders("account") == "1"; }));

  // A's database thread held up: its delete of the account channel's row waits for this
  // transaction's lock on it.
  std::unique_ptr<PGconn, decltype(&PQfinish)> locker(PQconnectdb(uri_.c_str()), &PQfinish);
  PQclear(PQexec(locker.get(), "BEGIN"));
  PQclear(PQexec(locker.get(), "SELECT * FROM channel_holders WHERE channel = 'account' FOR UPDATE"));
  account.reset();
  ASSERT_TRUE(eventually(
      [&] { return query_one(uri_, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") == "1"; }));

  // A request longer than a notification carries, then a short one right behind it: the short
  // one comes whole (A's listener marks it taken), yet waits for the long one, which A reads
  // from its row once its database thread runs again.
  const std::string long_path = "/" + std::string(9000, 'l');
  auto first = fs(*b_, long_path);
  ASSERT_TRUE(eventually([&] { return query_one(uri_, "SELECT count(*) FROM forwarded_calls") == "1"; }));
  auto second = fs(*b_, "/short");
  ASSERT_TRUE(eventually([&] { return taken() == "1"; }));
  PQclear(PQexec(locker.get(), "COMMIT"));
  const auto request = json::parse(mcp.read(), nullptr, false);
  ASSERT_TRUE(request.value("path", "") == long_path)
      << "first at the device: " << request.value("path", "").substr(0, 20);
  // An answer longer than a notification carries goes back in the row.
  const std::string content(20000, 'c');
  mcp.send(json{{"type", "fs_result"},
                {"id", request.value("id", "")},
                {"ok", true},
                {"data", {{"path", long_path}, {"content", content}}}}
               .dump());
  EXPECT_EQ(answer_next(mcp), "/short");

  const auto one = first.get();
  EXPECT_EQ(one.status, 200) << one.status;
  EXPECT_EQ(one.json_body()["data"].value("content", ""), content);
  const auto two = second.get();
  EXPECT_EQ(two.status, 200) << two.describe();
  EXPECT_EQ(two.json_body()["data"].value("path", ""), "/short") << two.describe();
  EXPECT_TRUE(eventually([&] { return query_one(uri_, "SELECT count(*) FROM forwarded_calls") == "0"; }));
}

// The id an instance registered under, from its log.
std::string instance_id(const ServiceProcess& service) {
  std::smatch match;
  const auto log = service.log();
  return std::regex_search(log, match, std::regex("instance ([0-9a-f-]+) registered")) ? match[1].str() : "";
}

TEST_F(Forwarding, RowsNotifiedWhileAnInstanceWasNotListeningAreTakenOnceItListensAgain) {
  DeviceClient mcp(a_->port(), kMcpPath, credential_);
  ASSERT_EQ(mcp.read(), "ready");
  ASSERT_TRUE(eventually([&] { return holders("mcp") == "1"; }));
  const auto a = instance_id(*a_);
  const auto b = instance_id(*b_);
  ASSERT_FALSE(a.empty() || b.empty()) << a_->log() << b_->log();

  // A request from B for the device at A, and an answer for B, whose notifications were sent
  // while neither instance was listening (the database restarted): written without NOTIFY.
  const auto deadline = "(extract(epoch FROM clock_timestamp()) * 1000)::bigint + 30000";
  ASSERT_EQ(query_one(uri_, "WITH written AS (INSERT INTO forwarded_calls (id, device_id, caller, target, request, "
                            "deadline, outcome, answer) VALUES ('missed-request', '" +
                                device_id_ + "', '" + b + "', '" + a +
                                "', '{\"mode\":\"stat\",\"path\":\"/missed\"}', " + deadline +
                                ", NULL, NULL), ('missed-answer', '" + device_id_ + "', '" + b + "', '" + a +
                                "', '{}', " + deadline +
                                ", 'answered', '{}') RETURNING id) SELECT count(*) FROM written"),
            "2");
  // Both listening connections cut: each instance connects again and listens.
  ASSERT_EQ(query_one(uri_, "SELECT count(*) FROM (SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                            "query LIKE 'LISTEN %') AS cut"),
            "2");

  // A took the request once listening again, and the device has it; B took its answer.
  ASSERT_TRUE(eventually([&] {
    return query_one(uri_, "SELECT count(*) FROM forwarded_calls WHERE id = 'missed-request' AND outcome = 'taken'") ==
           "1";
  })) << a_->log();
  EXPECT_EQ(answer_next(mcp), "/missed");
  EXPECT_TRUE(eventually([&] { return query_one(uri_, "SELECT count(*) FROM forwarded_calls") == "0"; }))
      << b_->log();

  // And forwarding goes on as before.
  auto next = fs(*b_, "/next");
  EXPECT_EQ(answer_next(mcp), "/next");
  const auto answer = next.get();
  EXPECT_EQ(answer.status, 200) << answer.describe();
}

// The caller's time limit (2 s here) holds for a call forwarded to another instance.
class ShortTimeLimit : public Forwarding {
 protected:
  std::vector<std::string> instance_options() override { return {"--fs-timeout", "2"}; }
};

TEST_F(ShortTimeLimit, ACallTheDeviceLeavesUnansweredEndsAtTheCallersLimitAndLeavesNoRow) {
  DeviceClient mcp(a_->port(), kMcpPath, credential_);
  ASSERT_EQ(mcp.read(), "ready");
  ASSERT_TRUE(eventually([&] { return holders("mcp") == "1"; }));

  auto silent = fs(*b_, "/slow");
  const auto request = json::parse(mcp.read(), nullptr, false);
  ASSERT_EQ(request.value("path", ""), "/slow") << request;
  const auto timed_out = silent.get();
  EXPECT_EQ(timed_out.status, 504) << timed_out.describe();
  EXPECT_TRUE(eventually([&] { return query_one(uri_, "SELECT count(*) FROM forwarded_calls") == "0"; }));

  // The late answer goes nowhere, and the device's line is free again.
  mcp.send(json{{"type", "fs_result"}, {"id", request.value("id", "")}, {"ok", true}, {"data", {{"path", "/slow"}}}}
               .dump());
  auto next = fs(*b_, "/next");
  EXPECT_EQ(answer_next(mcp), "/next");
  const auto answer = next.get();
  EXPECT_EQ(answer.status, 200) << answer.describe();
  EXPECT_EQ(answer.json_body()["data"].value("path", ""), "/next") << answer.describe();
}

TEST_F(ShortTimeLimit, ACallWaitingAtAHolderThatIsKilledEndsAtTheCallersLimit) {
  DeviceClient mcp(a_->port(), kMcpPath, credential_);
  ASSERT_EQ(mcp.read(), "ready");
  ASSERT_TRUE(eventually([&] { return holders("mcp") == "1"; }));

  // The device has the request when its holder is killed: nothing answers the caller but its
  // own time limit, which it keeps.
  auto waiting = fs(*b_, "/killed");
  ASSERT_EQ(json::parse(mcp.read(), nullptr, false).value("path", ""), "/killed");
  a_->signal(SIGKILL);
  a_->wait_exit();
  const auto reply = waiting.get();
  EXPECT_EQ(reply.status, 504) << reply.describe();
  EXPECT_NE(reply.body.find("device did not answer in time"), std::string::npos) << reply.describe();
}

// HAProxy (Debian's) with the documented configuration on loopback in front of both instances.
class ForwardingBalancer : public Forwarding {
 protected:
  std::vector<std::string> instance_options() override {
    return {"--public-origin", "http://127.0.0.1:" + std::to_string(port_)};
  }
  // Starts HAProxy and answers once it forwards /healthz.
  bool start_balancer() {
    balancer_ = std::make_unique<BalancerProcess>(a_->folder(), port_, std::vector<unsigned short>{a_->port(), b_->port()});
    return balancer_->ready();
  }
  unsigned short port_ = BalancerProcess::free_port();
  std::unique_ptr<BalancerProcess> balancer_;
};

TEST_F(ForwardingBalancer, McpCallsThroughHaproxyLandOnBothInstancesAndReachTheDevice) {
  if (BalancerProcess::program().empty()) GTEST_SKIP() << "haproxy is not installed (Debian package haproxy)";
  ASSERT_TRUE(start_balancer()) << balancer_->log();
  // The device's two channels come through the balancer too, one to each instance.
  DeviceClient account(port_, kAccountPath, credential_);
  DeviceClient mcp(port_, kMcpPath, credential_);
  ASSERT_EQ(account.read(), "ready");
  ASSERT_EQ(mcp.read(), "ready");
  ASSERT_TRUE(eventually([&] { return holders("mcp") == "1" && holders("account") == "1"; }));

  for (int i = 0; i < 4; ++i) {
    const auto path = "/b" + std::to_string(i);
    auto reply = std::async(std::launch::async, [&] { return call_tool(port_, token_, "get_file_info", {{"path", path}}); });
    EXPECT_EQ(answer_next(mcp), path);
    const auto answer = reply.get();
    EXPECT_TRUE(tool_answered(answer, path)) << answer.describe();
  }
  // Each instance answered some of the calls.
  for (auto* service : {a_.get(), b_.get()}) {
    EXPECT_NE(service->log().find("tool call: token \"probe\""), std::string::npos) << service->log();
  }
}

}  // namespace
}  // namespace service_test::forwarding_test
