// Tool-call records and last-seen times are written off the I/O thread. Whoever reads them (the
// account API, list_devices) sees every one handed in; none is lost when the service stops, in
// process or as the real program stopped with SIGTERM; and a call's record is committed before
// its answer leaves, so even SIGKILL loses no answered call.
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

// A namespace of its own: the test files are compiled together, and share helper names.
namespace service_test::activity {
namespace activity_test {

std::string make_token(unsigned short port, const Headers& admin) {
  const auto reply = post_json(port, "/api/account/tokens", {{"name", "probe"}, {"scopes", "files:read"}}, admin);
  EXPECT_EQ(reply.status, 200) << reply.describe();
  return reply.json_body().value("token", "");
}

// get_file_info on `path`, answered by the scripted device.
void stat_through_device(unsigned short port, const std::string& token, DeviceClient& mcp, const std::string& path) {
  auto reply = std::async(std::launch::async, [&] { return call_tool(port, token, "get_file_info", {{"path", path}}); });
  const auto request = json::parse(mcp.read(), nullptr, false);
  ASSERT_TRUE(request.is_object()) << request;
  mcp.send(json{{"type", "fs_result"}, {"id", request.value("id", "")}, {"ok", true}, {"data", {{"path", path}}}}
               .dump());
  const auto answer = reply.get();
  ASSERT_EQ(answer.status, 200) << answer.describe();
  ASSERT_FALSE(answer.json_body()["result"].value("isError", false)) << answer.describe();
}

std::vector<std::string> activity_paths(RunningService& svc, const std::string& device_id) {
  const auto reply = send_request(svc.port(), "GET", "/api/account/devices/" + device_id + "/activity", "", svc.admin());
  EXPECT_EQ(reply.status, 200) << reply.describe();
  std::vector<std::string> paths;
  for (const auto& call : reply.json_body().value("calls", json::array())) paths.push_back(call.value("path", ""));
  return paths;
}

json device_row(RunningService& svc, const std::string& device_id) {
  const auto reply = send_request(svc.port(), "GET", "/api/account/devices", "", svc.admin());
  for (const auto& d : reply.json_body().value("devices", json::array())) {
    if (d.value("id", "") == device_id) return d;
  }
  return json();
}

TEST(Activity, EveryCallShowsAtOnceAndOpenChannelsLastSeenIsStoredOnStop) {
  RunningService svc;
  const auto mac = svc.pair("Mac");
  const auto token = make_token(svc.port(), svc.admin());
  const auto start = svc.clock().now();
  DeviceClient account(svc.port(), kAccountPath, mac.credential);
  DeviceClient mcp(svc.port(), kMcpPath, mac.credential);
  ASSERT_EQ(account.read(), "ready");
  ASSERT_EQ(mcp.read(), "ready");

  for (const auto* path : {"~/a", "~/b", "~/c"}) stat_through_device(svc.port(), token, mcp, path);
  // Read right after the calls: the records may still wait for their batch.
  EXPECT_EQ(activity_paths(svc, mac.device_id), (std::vector<std::string>{"~/c", "~/b", "~/a"}));

  // Within 30 s of the last stored time a heartbeat stays in memory; list_devices reads it
  // from the database like the account page.
  svc.clock().advance(10);
  account.send(R"({"type":"heartbeat"})");
  ASSERT_EQ(account.read(), "pong");
  const auto listed = call_tool(svc.port(), token, "list_devices", json::object());
  EXPECT_EQ(listed.json_body()["result"]["structuredContent"]["devices"][0].value("lastSeen", json()), json(start))
      << listed.describe();

  // Stopping with both channels open stores their latest times, and keeps every call.
  svc.restart();
  const auto row = device_row(svc, mac.device_id);
  EXPECT_EQ(row.value("lastSeenAccount", json()), json(start + 10)) << row;
  EXPECT_EQ(row.value("lastSeenMcp", json()), json(start)) << row;
  EXPECT_EQ(activity_paths(svc, mac.device_id), (std::vector<std::string>{"~/c", "~/b", "~/a"}));
}

TEST(Activity, KeepsTheNewestHundredCallsOfEachDevice) {
  RunningService svc;
  const auto mac = svc.pair("Mac");
  const auto token = make_token(svc.port(), svc.admin());
  DeviceClient mcp(svc.port(), kMcpPath, mac.credential);
  DeviceClient account(svc.port(), kAccountPath, mac.credential);
  ASSERT_EQ(mcp.read(), "ready");
  ASSERT_EQ(account.read(), "ready");

  constexpr int kCalls = 105;
  for (int i = 0; i < kCalls; ++i) stat_through_device(svc.port(), token, mcp, "~/f" + std::to_string(i));
  const auto paths = activity_paths(svc, mac.device_id);
  ASSERT_EQ(paths.size(), 100u);
  EXPECT_EQ(paths.front(), "~/f104");
  EXPECT_EQ(paths.back(), "~/f5");
}

#if defined(__linux__)
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How the real program is stopped: the way systemd stops it, or killed outright.
struct Stop {
  int signal;
  const char* name;
};
void PrintTo(const Stop& stop, std::ostream* out) { *out << stop.name; }

class ActivityOnStop : public ::testing::TestWithParam<Stop> {};

// The real program in a process of its own: every call answered before the signal has its
// record in the database after, however the process ended; an orderly stop stores the
// channels' last-seen times too.
TEST_P(ActivityOnStop, TheRealServiceKeepsTheRecordOfEveryAnsweredCall) {
  const auto stop = GetParam();
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-activity-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  const auto database = (folder / "kavro.db").string();
  const auto admin_file = (folder / "admin-token").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen((folder / "stdout").c_str(), "w", stdout) ||
        !std::freopen((folder / "stderr").c_str(), "w", stderr)) {
      _exit(126);
    }
    ::execl(KAVRO_SERVICE_PATH, KAVRO_SERVICE_PATH, "--port", "0", "--database", database.c_str(),
            "--admin-token-file", admin_file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::smatch match;
  std::string banner;
  ASSERT_TRUE(eventually([&] {
    banner = read_file(folder / "stdout");
    return std::regex_search(banner, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+) )"));
  })) << banner;
  const auto port = static_cast<unsigned short>(std::stoi(match[1]));
  const Headers admin{{"authorization", "Bearer " + read_file(admin_file)}};

  const auto started = post_json(port, "/api/desktop/pair/start", {{"name", "Mac"}, {"os", "macos"}}).json_body();
  const auto approved =
      post_json(port, "/api/account/pairings/" + started.value("userCode", "") + "/approve", json::object(), admin);
  ASSERT_EQ(approved.status, 200) << approved.describe();
  const auto device_id = approved.json_body().value("deviceId", "");
  const auto token = make_token(port, admin);
  {
    DeviceClient account(port, kAccountPath, started.value("credential", ""));
    DeviceClient mcp(port, kMcpPath, started.value("credential", ""));
    ASSERT_EQ(account.read(), "ready");
    ASSERT_EQ(mcp.read(), "ready");
    constexpr int kCalls = 20;
    for (int i = 0; i < kCalls; ++i) stat_through_device(port, token, mcp, "~/f" + std::to_string(i));

    // Right after the last answer came back.
    ASSERT_EQ(::kill(pid, stop.signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (stop.signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                  << read_file(folder / "stderr");
    }
  }

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  const auto number = [&](const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_bind_text(statement, 1, device_id.c_str(), -1, SQLITE_TRANSIENT);
    const auto value = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL
                           ? sqlite3_column_int64(statement, 0)
                           : -1;
    sqlite3_finalize(statement);
    return value;
  };
  EXPECT_EQ(number("SELECT COUNT(*) FROM tool_calls WHERE device_id = ?1"), 20);
  EXPECT_EQ(number("SELECT COUNT(*) FROM tool_calls WHERE device_id = ?1 AND path = '~/f19' AND outcome = 'ok'"), 1);
  if (stop.signal == SIGTERM) {
    EXPECT_GT(number("SELECT last_seen_mcp FROM devices WHERE id = ?1"), 0);
    EXPECT_GT(number("SELECT last_seen_account FROM devices WHERE id = ?1"), 0);
  }
  sqlite3_close(db);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

INSTANTIATE_TEST_SUITE_P(Activity, ActivityOnStop, ::testing::Values(Stop{SIGTERM, "Sigterm"}, Stop{SIGKILL, "Sigkill"}),
                         [](const ::testing::TestParamInfo<Stop>& info) { return std::string(info.param.name); });
#endif

}  // namespace activity_test
}  // namespace service_test::activity
