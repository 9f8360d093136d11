// The real 20-second exec limit through the running agent. Each case waits the full limit,
// so this program carries the "slow" label.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/json_text.hpp"
#include "support/connected_agent.hpp"
#include "support/outcome_text.hpp"
#include "support/processes.hpp"

namespace exec_timeout_slow_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ConnectedAgent;
using testing_support::eventually_ended;
using testing_support::fs_request;
using testing_support::process_exists;

// Long enough for the 20-second limit and a sanitizer build on a busy machine.
constexpr auto kExecWait = std::chrono::milliseconds(90s);

using testing_support::text_of;

pid_t read_pid(const fs::path& file) {
  pid_t pid = -1;
  std::ifstream(file) >> pid;
  return pid;
}

// The agent reaps a killed shell in the background; give it a generous while.
bool eventually_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (process_exists(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One wait of the full limit covers it all: the shell and a background job that holds its
// output both end, and the agent goes on serving. Shorter limits are tried case by case on the
// shell itself (shell_test).
TEST(ExecTimeLimit, LongCommandTimesOutAndNothingOfItIsLeft) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  const auto shell_file = setup.home.path() / "shell.pid";
  const auto background_file = setup.home.path() / "background.pid";
  const auto response =
      setup.request(fs_request("exec", {{"command", "echo $$ > " + shell_file.string() + "; sleep 300 & echo $! > " +
                                                        background_file.string() + "; echo partial; sleep 30"}}),
                    kExecWait);
  EXPECT_EQ(response.value_or(json{}).value("error", ""), "command timed out after 20 seconds") << text_of(response);

  const pid_t shell = read_pid(shell_file);
  const pid_t background = read_pid(background_file);
  ASSERT_GT(shell, 0);
  ASSERT_GT(background, 0);
  EXPECT_TRUE(eventually_gone(shell)) << "shell " << shell << " is still there (a zombie counts)";
  // The command's whole process group ends at the time limit.
  EXPECT_TRUE(eventually_ended(background)) << "background process " << background << " outlived the time limit";
  ::kill(background, SIGKILL);

  const auto next = setup.request(fs_request("exec", {{"command", "echo again"}}));
  EXPECT_EQ(next.value_or(json{}).value("data", json{}).value("stdout", ""), "again\n") << text_of(next);
}

}  // namespace exec_timeout_slow_test
