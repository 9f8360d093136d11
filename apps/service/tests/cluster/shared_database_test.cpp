// Instances of the real service on one PostgreSQL database: they start together and apply the
// schema once, what one instance stores the other serves, and a database that goes away and
// comes back is reported by /healthz without any instance exiting.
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
namespace {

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
  // One row per migration of each part (store: 2, oauth, signin), however many instances started.
  EXPECT_EQ(query_one(uri_, "SELECT count(*) FROM schema_migrations"), "4");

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

TEST_F(SharedDatabase, HealthReportsTheDatabaseGoneAndBackWhileTheInstanceKeepsRunning) {
  ServiceProcess service({"--database", uri_});
  ASSERT_NE(service.port(), 0) << service.log();
  EXPECT_EQ(send_request(service.port(), "GET", "/healthz").status, 200);

  cluster_->stop();
  const auto down = send_request(service.port(), "GET", "/healthz");
  EXPECT_EQ(down.status, 503) << down.describe();
  EXPECT_EQ(down.body, "database unreachable\n");
  // A request that needs the database fails with an answer, not a hang or an exit.
  const auto refused = post_json(service.port(), "/api/desktop/pair/start", {{"name", "Mac"}, {"os", "macos"}});
  EXPECT_EQ(refused.status, 500) << refused.describe();

  cluster_->start();
  const auto up = send_request(service.port(), "GET", "/healthz");
  EXPECT_EQ(up.status, 200) << up.describe() << "\n" << service.log();
  const auto started = post_json(service.port(), "/api/desktop/pair/start", {{"name", "Mac"}, {"os", "macos"}});
  EXPECT_EQ(started.status, 200) << started.describe();
  EXPECT_EQ(::waitpid(service.pid(), nullptr, WNOHANG), 0) << "the instance exited";
}

}  // namespace
}  // namespace service_test
