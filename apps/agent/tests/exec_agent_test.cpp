// "exec" and the test folder through the running agent and a scripted gateway.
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

namespace exec_agent_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ConnectedAgent;
using testing_support::fs_request;

using testing_support::text_of;

// Waits, with a generous bound, for a file that a command writes once it runs.
std::optional<pid_t> wait_for_pid(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  pid_t pid = -1;
  std::ifstream(file) >> pid;
  return pid > 0 ? std::optional(pid) : std::nullopt;
}

// Writes the shell's pid to `file` atomically, so a reader never sees half of it.
std::string announce_pid(const fs::path& file) {
  return "echo $$ > " + file.string() + ".tmp; mv " + file.string() + ".tmp " + file.string() + "; ";
}

// ---------------------------------------------------------------------------------------------
// One request, one answer

struct ExecCase {
  const char* name;
  json members;   // `command` and `cwd`; "@" in `cwd` stands for the temporary home
  json expected;  // the whole `data`, or a string: the expected `error`
};

void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }

class ExecThroughAgent : public ::testing::TestWithParam<ExecCase> {};

json data_of(json exit_code, std::string out, std::string err = "") {
  return {{"exitCode", exit_code}, {"stdout", out}, {"stderr", err}, {"durationLimitSeconds", 20}};
}

TEST_P(ExecThroughAgent, Answers) {
  const auto& c = GetParam();
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  setup.home.write("plain.txt", "a file");
  setup.home.write(".ssh/keep", "");
  const auto request = fs_request("exec", c.members);
  const auto response = setup.request(request);
  ASSERT_TRUE(response) << setup.agent->output();
  EXPECT_EQ((*response)["id"], request["id"]);
  if (c.expected.is_string()) {
    EXPECT_EQ(json_text(*response),
              json_text({{"type", "fs_result"}, {"id", request["id"]}, {"ok", false}, {"error", c.expected}}));
  } else {
    EXPECT_EQ((*response)["ok"], true) << text_of(response);
    EXPECT_EQ(json_text((*response)["data"]), json_text(c.expected)) << text_of(response);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecThroughAgent,
    ::testing::Values(
        ExecCase{"echo_hi", {{"command", "echo hi"}}, data_of(0, "hi\n")},
        ExecCase{"exit_3_is_ok", {{"command", "exit 3"}}, data_of(3, "")},
        ExecCase{"shell_killed_by_signal_9", {{"command", "kill -9 $$"}}, data_of(nullptr, "")},
        ExecCase{"exactly_65536_bytes_on_stdout",
                 {{"command", "head -c 65536 /dev/zero | tr '\\0' o"}},
                 data_of(0, std::string(65536, 'o'))},
        ExecCase{"exactly_65536_bytes_on_stderr",
                 {{"command", "head -c 65536 /dev/zero | tr '\\0' e >&2"}},
                 data_of(0, "", std::string(65536, 'e'))},
        ExecCase{"65537_bytes_on_stdout", {{"command", "head -c 65537 /dev/zero"}}, "command output exceeded 64 KiB"},
        ExecCase{"70000_bytes_on_stderr",
                 {{"command", "head -c 70000 /dev/zero >&2; echo fine"}},
                 "command output exceeded 64 KiB"},
        ExecCase{"not_utf8_output", {{"command", "printf 'caf\\351\\n'"}}, data_of(0, "caf\uFFFD\n")},
        ExecCase{"empty_command", {{"command", ""}}, "empty command"},
        ExecCase{"white_space_command", {{"command", " \n\t \n"}}, "empty command"},
        ExecCase{"cwd_tilde_is_home",
                 {{"command", "[ \"$(pwd -P)\" = \"$(cd ~ && pwd -P)\" ] && echo home"}, {"cwd", "~"}},
                 data_of(0, "home\n")},
        ExecCase{"cwd_of_a_file", {{"command", "pwd"}, {"cwd", "plain.txt"}}, "working directory does not exist"},
        ExecCase{"cwd_empty", {{"command", "pwd"}, {"cwd", ""}}, "invalid path"},
        ExecCase{"cwd_inside_protected_folder",
                 {{"command", "basename \"$PWD\""}, {"cwd", "~/.ssh"}},
                 data_of(0, ".ssh\n")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExecThroughAgentPolicy, RestrictedModeRefusesTheShell) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  setup.home.write(".config/kavro/access-policy.json",
                   json_text({{"mode", "restricted"}, {"allowedPaths", {setup.home.path().string()}}}));
  const auto marker = setup.home.path() / "ran";
  const auto response = setup.request(fs_request("exec", {{"command", "touch " + marker.string()}}));
  EXPECT_EQ(response.value_or(json{}).value("error", ""), "shell requires Full Access in local Kavro settings")
      << text_of(response);
  EXPECT_FALSE(fs::exists(marker));
}

// ---------------------------------------------------------------------------------------------
// Interrupting the agent while a command runs

TEST(ExecThroughAgentStop, InterruptKillsTheRunningShell) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  const auto pid_file = setup.home.path() / "shell.pid";
  ASSERT_TRUE(setup.mcp->send_text(json_text(fs_request("exec", {{"command", announce_pid(pid_file) + "sleep 60"}}))));
  const auto pid = wait_for_pid(pid_file);
  ASSERT_TRUE(pid) << "the command never started\n" << setup.agent->output();

  setup.agent->interrupt();
  const auto exit = setup.agent->wait_exit();
  ASSERT_TRUE(exit) << setup.agent->output();
  EXPECT_TRUE(exit->exited && exit->code == 0)
      << (exit->exited ? "exit status " + std::to_string(exit->code) : "signal " + std::to_string(exit->signal)) << "\n"
      << setup.agent->output();

  // Killed and reaped by the agent before it exited: no process with that pid is left.
  EXPECT_EQ(::kill(*pid, 0), -1) << "shell " << *pid << " outlived the agent";
  EXPECT_EQ(errno, ESRCH);
}

// ---------------------------------------------------------------------------------------------
// The test folder, routed by `demo`

TEST(TestFolderThroughAgent, DemoReadAndListStayInsideTheFolder) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  setup.home.write("Kavro-Test/notes.txt", "demo text");
  setup.home.write("secret.txt", "not for demos");

  const auto read = setup.request(fs_request("read", {{"path", "./notes.txt"}, {"demo", true}}));
  EXPECT_EQ(text_of(read).find(R"("content":"demo text")") != std::string::npos, true) << text_of(read);

  const auto list = setup.request(fs_request("list", {{"demo", true}}));
  ASSERT_TRUE(list) << setup.agent->output();
  EXPECT_EQ(json_text((*list)["data"]),
            R"({"entries":[{"name":"notes.txt","type":"file"}],"path":".","readOnly":true,"root":"Kavro-Test"})")
      << text_of(list);

  const auto escape = setup.request(fs_request("read", {{"path", "../secret.txt"}, {"demo", true}}));
  EXPECT_EQ(escape.value_or(json{}).value("error", ""), "invalid relative path") << text_of(escape);
}

TEST(TestFolderThroughAgent, RestrictedModeNeedsTheFolderSelected) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  setup.home.write("Kavro-Test/notes.txt", "demo text");
  const auto policy = [&](const fs::path& selected) {
    setup.home.write(".config/kavro/access-policy.json",
                     json_text({{"mode", "restricted"}, {"allowedPaths", {selected.string()}}}));
  };

  policy(setup.home.path() / "Elsewhere");
  const auto refused = setup.request(fs_request("read", {{"path", "notes.txt"}, {"demo", true}}));
  EXPECT_EQ(refused.value_or(json{}).value("error", ""), "path not allowed by device access settings")
      << text_of(refused);

  policy(setup.home.path() / "Kavro-Test");
  const auto served = setup.request(fs_request("read", {{"path", "notes.txt"}, {"demo", true}}));
  EXPECT_EQ(served.value_or(json{}).value("ok", false), true) << text_of(served);
}

}  // namespace exec_agent_test
