#include "operations/shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/json_text.hpp"
#include "core/messages.hpp"
#include "operations/child_process.hpp"
#include "support/outcome_text.hpp"
#include "support/processes.hpp"
#include "support/temp_home.hpp"

namespace shell_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace messages = operations::messages;
using namespace std::chrono_literals;
using nlohmann::json;
using operations::Message;
using operations::Outcome;

using testing_support::describe;
using testing_support::eventually_ended;
using testing_support::process_exists;

using testing_support::message;

// Drives the awaitable to its end on an io_context of its own.
Outcome run_shell(const json& request, const fs::path& home,
                  std::chrono::steady_clock::duration limit = operations::kShellTimeLimit) {
  asio::io_context io;
  std::optional<Outcome> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await operations::shell(request, home, limit); },
      asio::detached);
  io.run();
  return result ? *result : Outcome{Message{"(never completed)"}};
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Reads a pid that a command wrote into `file`.
pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Waits, with a generous bound, until the agent has reaped `pid`; the reaping of an abandoned
// shell happens in the background.
bool eventually_reaped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (operations::child_process::is_tracked(pid) || process_exists(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ShellTest : public ::testing::Test {
 protected:
  testing_support::TempHome home_;
};

// ---------------------------------------------------------------------------------------------
// Commands that complete: exit status and both streams.

struct RunCase {
  const char* name;
  std::string command;
  json exit_code;
  std::string stdout_text;
  std::string stderr_text;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ShellRuns : public ShellTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(ShellRuns, ReportsExitAndOutput) {
  const auto& c = GetParam();
  const auto outcome = run_shell({{"command", c.command}}, home_.path());
  ASSERT_TRUE(std::holds_alternative<json>(outcome)) << describe(outcome);
  const auto& data = std::get<json>(outcome);
  EXPECT_EQ(data["exitCode"], c.exit_code) << describe(outcome);
  EXPECT_EQ(data["stdout"], c.stdout_text) << describe(outcome);
  EXPECT_EQ(data["stderr"], c.stderr_text) << describe(outcome);
  EXPECT_EQ(data["durationLimitSeconds"], 20);
  EXPECT_EQ(data.size(), 4u) << describe(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellRuns,
    ::testing::Values(
        RunCase{"echo_hi", "echo hi", 0, "hi\n", ""}, RunCase{"exit_status_is_success", "exit 3", 3, "", ""},
        RunCase{"both_streams_kept_apart", "echo out; echo err >&2; exit 1", 1, "out\n", "err\n"},
        RunCase{"killed_by_own_signal_has_null_exit", "echo before; kill -9 $$", nullptr, "before\n", ""},
        RunCase{"stdin_is_the_null_device", "cat; echo done", 0, "done\n", ""},
        RunCase{"command_is_not_trimmed", "\n  echo '  padded  '\n", 0, "  padded  \n", ""},
        RunCase{"runs_zsh_not_sh", "echo $ZSH_NAME", 0, "zsh\n", ""},
        RunCase{"leading_dash_is_a_command_not_an_option", "-v 2>/dev/null; echo $?", 0, "127\n", ""},
        RunCase{"invalid_utf8_replaced", "printf 'a\\377b'; printf '\\300' >&2", 0,
                "a\xEF\xBF\xBD"
                "b",
                "\xEF\xBF\xBD"},
        RunCase{"exactly_64_KiB_on_stdout", "head -c 65536 /dev/zero | tr '\\0' a", 0, repeat('a', 65536), ""},
        RunCase{"exactly_64_KiB_on_stderr", "head -c 65536 /dev/zero | tr '\\0' b >&2", 0, "", repeat('b', 65536)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellTest, InheritsTheAgentEnvironment) {
  ::setenv("KAVRO_SHELL_TEST_MARK", "inherited", 1);
  const auto outcome = run_shell({{"command", "printf %s \"$KAVRO_SHELL_TEST_MARK\""}}, home_.path());
  ::unsetenv("KAVRO_SHELL_TEST_MARK");
  ASSERT_TRUE(std::holds_alternative<json>(outcome)) << describe(outcome);
  EXPECT_EQ(std::get<json>(outcome)["stdout"], "inherited");
}

TEST_F(ShellTest, OnlyTheStandardStreamsReachTheCommand) {
  // Opened without close-on-exec, as Asio opens its sockets.
  const int inherited = ::open(home_.path().c_str(), O_RDONLY);
  ASSERT_GE(inherited, 0);
  const auto fd = std::to_string(inherited);
  const auto outcome = run_shell(
      {{"command", "[ -e /dev/fd/" + fd + " ] && echo leaked || echo closed; [ -e /dev/fd/2 ] && echo stderr"}},
      home_.path());
  ::close(inherited);
  ASSERT_TRUE(std::holds_alternative<json>(outcome)) << describe(outcome);
  EXPECT_EQ(std::get<json>(outcome)["stdout"], "closed\nstderr\n") << describe(outcome);
}

// ---------------------------------------------------------------------------------------------
// Refusals before anything runs, and output limits.

struct RefusalCase {
  const char* name;
  json request;
  Message expected;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ShellRefusals : public ShellTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ShellRefusals, AnswersTheMessage) {
  const auto& c = GetParam();
  home_.write("plain.txt", "not a folder");
  const auto outcome = run_shell(c.request, home_.path());
  EXPECT_EQ(message(outcome), c.expected.text) << describe(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellRefusals,
    ::testing::Values(
        RefusalCase{"command_missing", json::object(), messages::missing_string_argument},
        RefusalCase{"command_not_a_string", {{"command", 7}}, messages::missing_string_argument},
        RefusalCase{"command_with_carriage_return", {{"command", "echo a\r"}}, messages::invalid_argument},
        RefusalCase{"command_over_4096_bytes", {{"command", "echo " + repeat('x', 4092)}}, messages::invalid_argument},
        RefusalCase{"command_empty", {{"command", ""}}, messages::empty_command},
        RefusalCase{"command_spaces_and_line_feeds", {{"command", "  \n\t \n "}}, messages::empty_command},
        RefusalCase{"command_unicode_white_space", {{"command", "\u3000\u00a0\u2028"}}, messages::empty_command},
        RefusalCase{"cwd_empty", {{"command", "pwd"}, {"cwd", ""}}, messages::invalid_path},
        RefusalCase{"cwd_not_a_string", {{"command", "pwd"}, {"cwd", nullptr}}, messages::missing_string_argument},
        RefusalCase{"cwd_with_parent_component", {{"command", "pwd"}, {"cwd", "../x"}}, messages::traversal_denied},
        RefusalCase{"cwd_missing", {{"command", "pwd"}, {"cwd", "nowhere"}}, messages::working_directory_missing},
        RefusalCase{"cwd_is_a_file", {{"command", "pwd"}, {"cwd", "~/plain.txt"}}, messages::working_directory_missing},
        RefusalCase{"stdout_over_64_KiB", {{"command", "head -c 65537 /dev/zero"}}, messages::command_output_exceeded},
        RefusalCase{
            "stderr_over_64_KiB", {{"command", "head -c 70000 /dev/zero >&2"}}, messages::command_output_exceeded},
        RefusalCase{"endless_writer_gets_a_broken_pipe", {{"command", "yes"}}, messages::command_output_exceeded}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Working directory

struct CwdCase {
  const char* name;
  std::optional<std::string> cwd;  // nothing: no `cwd` member
  std::string folder;              // expected, relative to the home directory
};

void PrintTo(const CwdCase& c, std::ostream* os) { *os << c.name; }

class ShellCwd : public ShellTest, public ::testing::WithParamInterface<CwdCase> {};

TEST_P(ShellCwd, RunsInTheFolder) {
  const auto& c = GetParam();
  home_.write("work/deep/keep", "");
  home_.write(".ssh/keep", "");
  json request = {{"command", "pwd -P"}};
  if (c.cwd) request["cwd"] = *c.cwd;
  const auto outcome = run_shell(request, home_.path());
  ASSERT_TRUE(std::holds_alternative<json>(outcome)) << describe(outcome);
  const auto home = fs::canonical(home_.path());
  const auto expected = c.folder.empty() ? home : home / c.folder;
  EXPECT_EQ(std::get<json>(outcome)["stdout"], expected.string() + "\n") << describe(outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellCwd,
                         ::testing::Values(CwdCase{"absent_means_home", std::nullopt, ""},
                                           CwdCase{"tilde_is_home", "~", ""}, CwdCase{"tilde_slash", "~/work", "work"},
                                           CwdCase{"relative_to_home", "work/./deep", "work/deep"},
                                           CwdCase{"protected_folder_is_not_guarded", "~/.ssh", ".ssh"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellTest, AbsoluteCwdIsTakenAsGiven) {
  const auto folder = fs::canonical(home_.path()) / "elsewhere";
  fs::create_directory(folder);
  const auto outcome = run_shell({{"command", "pwd -P"}, {"cwd", folder.string()}}, home_.path());
  ASSERT_TRUE(std::holds_alternative<json>(outcome)) << describe(outcome);
  EXPECT_EQ(std::get<json>(outcome)["stdout"], folder.string() + "\n");
}

// ---------------------------------------------------------------------------------------------
// The time limit, with a short limit in place of the 20 seconds.

// The shell runs in a process group of its own, and the time limit kills the whole group.
// "$SHELL_PID" and "$JOB_PID" in a command stand for files that the test reads pids from.
struct TimeOutCase {
  const char* name;
  const char* command;
};

void PrintTo(const TimeOutCase& c, std::ostream* os) { *os << c.name; }

class ShellTimeOut : public ShellTest, public ::testing::WithParamInterface<TimeOutCase> {};

TEST_P(ShellTimeOut, EndsTheShellAndItsJobs) {
  const auto& c = GetParam();
  const auto shell_file = home_.path() / "shell.pid";
  const auto job_file = home_.path() / "job.pid";
  std::string command = c.command;
  for (const auto& [name, file] : {std::pair{"$SHELL_PID", shell_file}, std::pair{"$JOB_PID", job_file}})
    for (auto at = command.find(name); at != std::string::npos; at = command.find(name, at))
      command.replace(at, std::string_view(name).size(), file.string());

  const auto outcome = run_shell({{"command", command}}, home_.path(), 1s);
  EXPECT_EQ(message(outcome), messages::command_timed_out.text) << describe(outcome);
  // Every pid the command names a file for was written before the limit.
  if (std::string_view(c.command).find("$SHELL_PID") != std::string_view::npos) {
    const pid_t shell = read_pid(shell_file);
    ASSERT_GT(shell, 0);
    EXPECT_TRUE(eventually_reaped(shell)) << "shell " << shell << " is still there";
  }
  if (std::string_view(c.command).find("$JOB_PID") != std::string_view::npos) {
    const pid_t job = read_pid(job_file);
    ASSERT_GT(job, 0);
    EXPECT_TRUE(eventually_ended(job)) << "background process " << job << " outlived the time limit";
    ::kill(job, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellTimeOut,
    ::testing::Values(TimeOutCase{"long_command", "echo $$ > $SHELL_PID; echo partial; sleep 30"},
                      TimeOutCase{"background_job_holding_the_pipe",
                                  "echo $$ > $SHELL_PID; sleep 300 & echo $! > $JOB_PID; echo started"},
                      // The job closes the shell's output, so only the time limit ends the command.
                      TimeOutCase{"detached_background_job", "sleep 300 >/dev/null 2>&1 & echo $! > $JOB_PID; wait"}),
    [](const auto& info) { return std::string(info.param.name); });

// "kill 0" signals the command's own process group, never the program that started it.
TEST_F(ShellTest, KillZeroReachesOnlyTheCommand) {
  const auto outcome = run_shell({{"command", "kill 0; echo unreachable"}}, home_.path());
  ASSERT_TRUE(std::holds_alternative<json>(outcome)) << describe(outcome);
  EXPECT_TRUE(std::get<json>(outcome)["exitCode"].is_null()) << describe(outcome);
  EXPECT_EQ(std::get<json>(outcome)["stdout"], "") << describe(outcome);
}

// ---------------------------------------------------------------------------------------------
// Systems without exit descriptors poll waitpid instead; the results must not differ.

class ShellPolling : public ShellTest {
 protected:
  ShellPolling() { operations::child_process::use_exit_descriptors(false); }
  ~ShellPolling() override { operations::child_process::use_exit_descriptors(true); }
};

TEST_F(ShellPolling, ReportsExitStatusAndSignal) {
  const auto exited = run_shell({{"command", "echo polled; exit 7"}}, home_.path());
  ASSERT_TRUE(std::holds_alternative<json>(exited)) << describe(exited);
  EXPECT_EQ(std::get<json>(exited)["exitCode"], 7) << describe(exited);
  EXPECT_EQ(std::get<json>(exited)["stdout"], "polled\n") << describe(exited);

  const auto killed = run_shell({{"command", "sleep 0.2; kill -9 $$"}}, home_.path());
  ASSERT_TRUE(std::holds_alternative<json>(killed)) << describe(killed);
  EXPECT_TRUE(std::get<json>(killed)["exitCode"].is_null()) << describe(killed);
}

// The shell closes its output early, so the time-out falls while the exit is being awaited.
void expect_time_out_while_awaiting_exit(const fs::path& home) {
  const auto pid_file = home / "shell.pid";
  const auto outcome =
      run_shell({{"command", "echo $$ > " + pid_file.string() + "; exec >&- 2>&-; sleep 30"}}, home, 1s);
  EXPECT_EQ(message(outcome), messages::command_timed_out.text) << describe(outcome);
  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually_reaped(pid)) << "shell " << pid << " is still there";
}

TEST_F(ShellTest, TimeOutWhileAwaitingTheExit) { expect_time_out_while_awaiting_exit(home_.path()); }

TEST_F(ShellPolling, TimeOutWhileAwaitingTheExit) { expect_time_out_while_awaiting_exit(home_.path()); }

// ---------------------------------------------------------------------------------------------
// Several shells at once on a thread pool, as the agent's runtime runs them.

TEST_F(ShellTest, ParallelShellsOnAThreadPoolKeepTheirOwnOutput) {
  asio::thread_pool pool(3);
  constexpr int kShells = 6;
  std::vector<std::future<Outcome>> results;
  for (int i = 0; i < kShells; ++i) {
    results.push_back(asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<Outcome> {
          const auto n = std::to_string(i);
          const json request = {{"command", "for n in 1 2 3; do echo " + n + "; done; echo e" + n + " >&2"}};
          co_return co_await operations::shell(request, home_.path());
        },
        asio::use_future));
  }
  for (int i = 0; i < kShells; ++i) {
    const auto outcome = results[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(std::holds_alternative<json>(outcome)) << describe(outcome);
    const auto n = std::to_string(i);
    EXPECT_EQ(std::get<json>(outcome)["stdout"], n + "\n" + n + "\n" + n + "\n") << describe(outcome);
    EXPECT_EQ(std::get<json>(outcome)["stderr"], "e" + n + "\n") << describe(outcome);
  }
  pool.join();
}

}  // namespace shell_test
