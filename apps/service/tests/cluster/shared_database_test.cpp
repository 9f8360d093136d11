// Instances of the real service on one PostgreSQL database: they start together and apply the
// schema once, what one instance stores the other serves, and a database that goes away and
// comes back is reported by /healthz, and every request answered "try again", without any
// instance exiting.
#include "support/service_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temporary_postgres.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <sys/wait.h>
#include <memory>
#include <regex>
#include <string>

namespace service_test {
namespace shared_database_test {

std::string query_one(const std::string& uri, const char* sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.c_str()), &PQfinish);
  PGresult* result = PQexec(conn.get(), sql);
  std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                          ? PQgetvalue(result, 0, 0)
                          : std::string("<") + PQerrorMessage(conn.get()) + ">";
  PQclear(result);
  return value;
}

class SharedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = TemporaryPostgres::unavailable(); !why.empty()) GTEST_SKIP() << why;
    cluster_ = std::make_unique<TemporaryPostgres>();
    uri_ = cluster_->create_database("kavro");
  }
  std::unique_ptr<TemporaryPostgres> cluster_;
  std::string uri_;
};

TEST_F(SharedDatabase, InstancesStartedTogetherApplyTheSchemaOnceAndServeWhatTheOtherStored) {
  ServiceProcess first({"--database", uri_});
  ServiceProcess second({"--database", uri_});
  ASSERT_NE(first.port(), 0) << first.log();
  ASSERT_NE(second.port(), 0) << second.log();
  // One row per migration of each part (store 1-2, oauth 1-2, signin 1, mcp 1), however many
  // instances started.
  EXPECT_EQ(query_one(uri_, "SELECT count(*) FROM schema_migrations"), "6");

  // Paired and approved on the first instance.
  const auto started = post_json(first.port(), "/api/desktop/pair/start", {{"name", "Shared Mac"}, {"os", "macos"}});
  ASSERT_EQ(started.status, 200) << started.describe();
  const auto credential = started.json_body().value("credential", "");
  const auto code = started.json_body().value("userCode", "");
  const auto approved = post_json(first.port(), "/api/account/pairings/" + code + "/approve", json::object(),
                                  {{"authorization", first.admin_authorization()}});
  ASSERT_EQ(approved.status, 200) << approved.describe();

  // The second instance knows the device, lists it and lets it connect.
  const auto verified =
      post_json(second.port(), "/api/desktop/pair/verify", json::object(), {{"authorization", "Bearer " + credential}});
  EXPECT_EQ(verified.status, 200) << verified.describe();
  const auto devices =
      send_request(second.port(), "GET", "/api/account/devices", "", {{"authorization", second.admin_authorization()}});
  EXPECT_NE(devices.body.find("Shared Mac"), std::string::npos) << devices.describe();
  DeviceClient mcp(second.port(), kMcpPath, credential);
  EXPECT_EQ(mcp.handshake_status(), 101);
  EXPECT_EQ(mcp.read(), "ready");
}

TEST_F(SharedDatabase, ASignInLinkFromOneInstanceOpensASessionThatEveryInstanceHonoursOnce) {
  ServiceProcess first({"--database", uri_});
  ServiceProcess second({"--database", uri_});
  ASSERT_NE(first.port(), 0) << first.log();
  ASSERT_NE(second.port(), 0) << second.log();
  std::smatch link;
  const auto banner = first.output();
  ASSERT_TRUE(std::regex_search(banner, link, std::regex(R"(/account/signin\?token=([A-Za-z0-9_-]+))"))) << banner;
  const std::string target = "/account/signin?token=" + link[1].str();

  const auto signed_in = send_request(second.port(), "GET", target);
  const auto cookie = signed_in.header("set-cookie");
  ASSERT_NE(cookie.find("kavro_session="), std::string::npos) << signed_in.describe();
  const auto session = cookie.substr(0, cookie.find(';'));
  for (auto* service : {&first, &second}) {
    const auto reply = send_request(service->port(), "GET", "/api/account/session", "", {{"cookie", session}});
    EXPECT_EQ(reply.status, 200) << reply.describe();
  }
  // The link was used up by the other instance.
  EXPECT_EQ(send_request(first.port(), "GET", target).status, 403);
}

TEST_F(SharedDatabase, WhileTheDatabaseIsGoneEveryRequestIsAnsweredTryAgainAndAllSucceedOnceItIsBack) {
  ServiceProcess service({"--database", uri_});
  ASSERT_NE(service.port(), 0) << service.log();
  EXPECT_EQ(send_request(service.port(), "GET", "/healthz").status, 200);
  const auto paired = post_json(service.port(), "/api/desktop/pair/start", {{"name", "Mac"}, {"os", "macos"}});
  ASSERT_EQ(paired.status, 200) << paired.describe();
  const auto credential = paired.json_body().value("credential", "");
  const auto code = paired.json_body().value("userCode", "");
  ASSERT_EQ(post_json(service.port(), "/api/account/pairings/" + code + "/approve", json::object(),
                      {{"authorization", service.admin_authorization()}})
                .status,
            200);

  // Each kind of request that needs the database: a credential checked before the route, the
  // route's own work, and a device's channel.
  const auto pair_start = [&] {
    return post_json(service.port(), "/api/desktop/pair/start", {{"name", "Mac"}, {"os", "macos"}});
  };
  const auto mcp_call = [&] {
    return post_json(service.port(), "/mcp",
                     {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}, {"params", json::object()}},
                     {{"authorization", "Bearer kvr_pat_not-a-real-token"}, {"mcp-protocol-version", "2026-07-28"}});
  };
  const auto account_page = [&] {
    return send_request(service.port(), "GET", "/api/account/devices", "", {{"cookie", "kavro_session=unknown"}});
  };

  cluster_->stop();
  const auto down = send_request(service.port(), "GET", "/healthz");
  EXPECT_EQ(down.status, 503) << down.describe();
  EXPECT_EQ(down.body, "database unreachable\n");
  // Several rounds: none hangs, none drops the connection, the instance keeps running.
  for (int round = 0; round < 5; ++round) {
    for (const auto& reply : {pair_start(), mcp_call(), account_page()}) {
      EXPECT_EQ(reply.status, 503) << reply.describe();
      EXPECT_NE(reply.body.find("the service's database is unreachable; try again shortly"), std::string::npos)
          << reply.describe();
      EXPECT_EQ(reply.header("retry-after"), "5") << reply.describe();
    }
    DeviceClient channel(service.port(), kMcpPath, credential);
    EXPECT_EQ(channel.handshake_status(), 503);
  }

  cluster_->start();
  const auto up = send_request(service.port(), "GET", "/healthz");
  EXPECT_EQ(up.status, 200) << up.describe() << "\n" << service.log();
  EXPECT_EQ(pair_start().status, 200);
  EXPECT_EQ(mcp_call().status, 401) << "an unknown token, refused as before";
  EXPECT_EQ(account_page().status, 401);
  DeviceClient channel(service.port(), kMcpPath, credential);
  EXPECT_EQ(channel.handshake_status(), 101);
  EXPECT_EQ(::waitpid(service.pid(), nullptr, WNOHANG), 0) << "the instance exited";
}

}  // namespace shared_database_test
}  // namespace service_test
