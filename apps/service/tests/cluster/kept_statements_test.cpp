// Statements are prepared once per database connection and kept: on both backends a kept
// statement gives the same rows as a fresh one (also when the same SQL runs inside its own
// loop), the tool-call trim keeps exactly the newest calls of each device, and on PostgreSQL a
// restarted server (whose new session knows none of the old statements) is served again.
#include "support/temporary_postgres.hpp"

#include "store/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace service_test {
namespace kept_statements_test {

using service::Database;
using service::Statement;
using service::Store;
using service::ToolCall;
using service::ToolCallStore;

enum class Backend { sqlite, postgres };

std::string backend_name(Backend backend) { return backend == Backend::sqlite ? "SQLite" : "PostgreSQL"; }
void PrintTo(Backend backend, std::ostream* out) { *out << backend_name(backend); }

class KeptStatements : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::postgres) {
      if (const auto why = TemporaryPostgres::unavailable(); !why.empty()) GTEST_SKIP() << why;
      cluster_ = std::make_unique<TemporaryPostgres>();
      location_ = cluster_->create_database("kavro");
    } else {
      folder_ = std::filesystem::temp_directory_path() / ("kavro-kept-statements-" + std::to_string(::getpid()));
      std::filesystem::remove_all(folder_);
      location_ = (folder_ / "kavro.db").string();
    }
    store_ = std::make_unique<Store>(location_);
  }
  void TearDown() override {
    store_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  std::int64_t number(const std::string& sql, const std::optional<std::string>& device = std::nullopt) {
    Statement s(store_->database(), sql);
    if (device) s.bind(1, *device);
    EXPECT_TRUE(s.step()) << sql;
    return s.integer(0);
  }

  std::unique_ptr<TemporaryPostgres> cluster_;
  std::filesystem::path folder_;
  std::string location_;
  std::unique_ptr<Store> store_;
};

ToolCall call(const std::string& device, int n) {
  return ToolCall{device, n, "probe", "get_file_info", "~/f" + std::to_string(n), "ok", 1};
}

// Batches as the activity writer hands them in: one call at a time, and many in one
// transaction (more than are kept, two devices interleaved).
TEST_P(KeptStatements, TheTrimKeepsExactlyTheNewestCallsOfEachDevice) {
  constexpr auto kept = static_cast<std::int64_t>(ToolCallStore::kToolCallsKept);
  std::vector<ToolCall> batch;
  for (int n = 0; n < 150; ++n) {
    batch.push_back(call("mac", n));
    if (n % 3 == 0) batch.push_back(call("pc", n));
  }
  store_->activity().record_activity(batch, {});
  for (int n = 150; n < 180; ++n) store_->activity().record_activity({call("mac", n)}, {});

  const std::string count = "SELECT COUNT(*) FROM tool_calls WHERE device_id = ?1";
  EXPECT_EQ(number(count, "mac"), kept);
  EXPECT_EQ(number(count, "pc"), 50) << "another device's calls are not trimmed by this one's";
  EXPECT_EQ(number("SELECT MIN(time) FROM tool_calls WHERE device_id = ?1", "mac"), 180 - kept);

  const auto calls = store_->activity().tool_calls("mac");
  ASSERT_EQ(calls.size(), ToolCallStore::kToolCallsKept);
  EXPECT_EQ(calls.front().path, "~/f179");
  EXPECT_EQ(calls.back().path, "~/f80");
}

// A kept statement is lent to one user at a time: the same SQL run while it is being stepped
// gets a statement of its own, and neither disturbs the other's rows or parameters.
TEST_P(KeptStatements, TheSameSqlRunInsideItsOwnLoopGivesEachItsOwnRows) {
  std::vector<ToolCall> batch;
  for (int n = 0; n < 3; ++n) batch.push_back(call("mac", n));
  batch.push_back(call("pc", 7));
  store_->activity().record_activity(batch, {});

  const std::string sql = "SELECT path FROM tool_calls WHERE device_id = ?1 ORDER BY seq";
  std::vector<std::string> outer;
  std::vector<std::string> inner;
  for (int round = 0; round < 2; ++round) {
    Statement rows(store_->database(), sql);
    rows.bind(1, std::string("mac"));
    while (rows.step()) {
      outer.push_back(rows.text(0));
      Statement again(store_->database(), sql);
      again.bind(1, std::string("pc"));
      while (again.step()) inner.push_back(again.text(0));
    }
  }
  EXPECT_EQ(outer, (std::vector<std::string>{"~/f0", "~/f1", "~/f2", "~/f0", "~/f1", "~/f2"}));
  EXPECT_EQ(inner, std::vector<std::string>(6, "~/f7"));

  // A statement given back mid-loop starts afresh with nothing bound (SQLite's NULL; PostgreSQL
  // refuses a statement run without its parameters).
  if (GetParam() != Backend::sqlite) return;
  {
    Statement partial(store_->database(), sql);
    partial.bind(1, std::string("mac"));
    ASSERT_TRUE(partial.step());
  }
  Statement unbound(store_->database(), sql);
  EXPECT_FALSE(unbound.step()) << "device_id = NULL matches nothing";
}

INSTANTIATE_TEST_SUITE_P(Backends, KeptStatements, ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const auto& info) { return backend_name(info.param); });

// The server restarted: the next statement finds the connection lost (the caller answers "try
// again"), and the one after runs on a new session, where its statement is prepared again.
TEST(KeptStatementsOnPostgres, AStatementKeptBeforeTheServerRestartedRunsAfter) {
  if (const auto why = TemporaryPostgres::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TemporaryPostgres cluster;
  Store store(cluster.create_database("kavro"));
  store.activity().record_activity({call("mac", 1)}, {});
  ASSERT_EQ(store.activity().tool_calls("mac").size(), 1u);

  cluster.stop();
  cluster.start();
  int lost = 0;
  std::vector<ToolCall> calls;
  for (int attempt = 0; attempt < 3 && calls.empty(); ++attempt) {
    try {
      calls = store.activity().tool_calls("mac");
    } catch (const service::DatabaseUnreachable&) {
      ++lost;
    }
  }
  EXPECT_LE(lost, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().path, "~/f1");
  store.activity().record_activity({call("mac", 2)}, {});
  EXPECT_EQ(store.activity().tool_calls("mac").size(), 2u);
}

}  // namespace kept_statements_test
}  // namespace service_test
