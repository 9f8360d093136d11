// On PostgreSQL the service's database calls run on a database thread: a statement that waits
// on the server (here on a table lock the test holds) leaves the I/O thread serving everyone
// else, and once too many calls wait for the database more are answered 503 at once.
#include "support/service_fixture.hpp"
#include "support/temporary_postgres.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <future>
#include <memory>
#include <string>

namespace service_test {
namespace database_thread_test {

// The test's own connection, which holds a lock on a table the service reads.
class Locker {
 public:
  explicit Locker(const std::string& uri) : conn_(PQconnectdb(uri.c_str()), &PQfinish) {}
  bool exec(const std::string& sql) {
    PGresult* result = PQexec(conn_.get(), sql.c_str());
    const auto status = PQresultStatus(result);
    PQclear(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  std::string value(const std::string& sql) {
    PGresult* result = PQexec(conn_.get(), sql.c_str());
    std::string text =
        PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 ? PQgetvalue(result, 0, 0) : std::string();
    PQclear(result);
    return text;
  }
  // Other sessions waiting for a lock, such as the service's statement on the locked table.
  int lock_waiters() {
    return std::stoi("0" + value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid <> "
                                 "pg_backend_pid()"));
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

class DatabaseThread : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = TemporaryPostgres::unavailable(); !why.empty()) GTEST_SKIP() << why;
    postgres_ = std::make_unique<TemporaryPostgres>();
    uri_ = postgres_->create_database("kavro");
  }
  // A service on the database, with at most `max_waiting` calls waiting for its database thread.
  void start(std::size_t max_waiting = service::Limits{}.max_waiting_database_calls) {
    service_ = std::make_unique<RunningService>([&](service::Config& config, const std::filesystem::path&) {
      config.database = uri_;
      config.limits.max_waiting_database_calls = max_waiting;
    });
  }
  // Locks the table of access tokens, sends the token list (which reads it) and returns once
  // the service's statement waits for the lock.
  std::future<HttpReply> stall_on_locked_table(Locker& locker) {
    EXPECT_TRUE(locker.exec("BEGIN"));
    EXPECT_TRUE(locker.exec("LOCK TABLE access_tokens IN ACCESS EXCLUSIVE MODE"));
    const auto port = service_->port();
    const auto admin = service_->admin();
    auto stalled = std::async(std::launch::async,
                              [port, admin] { return send_request(port, "GET", "/api/account/tokens", "", admin); });
    EXPECT_TRUE(eventually([&] { return locker.lock_waiters() == 1; }));
    return stalled;
  }

  std::unique_ptr<TemporaryPostgres> postgres_;
  std::string uri_;
  std::unique_ptr<RunningService> service_;
};

TEST_F(DatabaseThread, AStatementWaitingOnTheDatabaseLeavesEveryRouteWithoutOneAnswering) {
  start();
  Locker locker(uri_);
  auto stalled = stall_on_locked_table(locker);

  // Routes that ask nothing of the database answer while the statement waits.
  for (const auto* target :
       {"/account/", "/.well-known/oauth-authorization-server", "/.well-known/oauth-protected-resource/mcp"}) {
    EXPECT_EQ(send_request(service_->port(), "GET", target).status, 200) << target;
  }
  EXPECT_EQ(locker.lock_waiters(), 1) << "the token list answered before the lock was released";

  ASSERT_TRUE(locker.exec("COMMIT"));
  const auto listed = stalled.get();
  EXPECT_EQ(listed.status, 200) << listed.describe();
  EXPECT_TRUE(listed.json_body()["tokens"].is_array()) << listed.describe();
}

TEST_F(DatabaseThread, BeyondTheCallsAllowedToWaitARequestIsAnsweredBusyAndTheWaitingOnesSucceed) {
  start(1);
  Locker locker(uri_);
  auto stalled = stall_on_locked_table(locker);

  // The database thread is held: of two more requests that need it one waits its turn, the
  // other is refused at once, whichever came first.
  const auto port = service_->port();
  const auto admin = service_->admin();
  const auto list = [port, admin] { return send_request(port, "GET", "/api/account/devices", "", admin); };
  auto first = std::async(std::launch::async, list);
  auto second = std::async(std::launch::async, list);
  std::future<HttpReply>* refused = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (auto* each : {&first, &second}) {
      if (each->wait_for(std::chrono::seconds(0)) == std::future_status::ready) refused = each;
    }
    return refused != nullptr;
  }));
  auto* waiting = refused == &first ? &second : &first;
  const auto busy = refused->get();
  EXPECT_EQ(busy.status, 503) << busy.describe();
  EXPECT_EQ(busy.json_body().value("error", ""), "the service's database is busy; try again shortly")
      << busy.describe();
  EXPECT_EQ(busy.header("retry-after"), "5");

  ASSERT_TRUE(locker.exec("COMMIT"));
  EXPECT_EQ(stalled.get().status, 200);
  const auto served = waiting->get();
  EXPECT_EQ(served.status, 200) << served.describe();
  // With room again, requests are served.
  EXPECT_EQ(list().status, 200);
}

}  // namespace database_thread_test
}  // namespace service_test
