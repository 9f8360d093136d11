// Kept apart from the other shell tests: after the orderly stop no shell starts in this process.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <variant>

#include "core/json_text.hpp"
#include "core/messages.hpp"
#include "operations/child_process.hpp"
#include "operations/shell.hpp"
#include "support/outcome_text.hpp"
#include "support/temp_home.hpp"

namespace shell_stop_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using operations::Message;
using operations::Outcome;

using testing_support::describe;

TEST(ShellStop, StopKillsAndReapsRunningShellsAndRefusesNewOnes) {
  testing_support::TempHome home;
  const auto pid_file = home.path() / "shell.pid";
  const auto ready_file = home.path() / "ready";

  // The awaitable holds the request by reference: keep it alive until the operation ends.
  const json request = {{"command", "echo $$ > " + pid_file.string() + "; mv " + pid_file.string() + " " +
                                        ready_file.string() + "; sleep 30"}};
  asio::io_context io;
  auto running = asio::co_spawn(io, operations::shell(request, home.path()), asio::use_future);
  std::thread runtime([&] { io.run(); });

  // The command announces its pid once it runs.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!std::filesystem::exists(ready_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  pid_t pid = -1;
  std::ifstream(ready_file) >> pid;
  ASSERT_GT(pid, 0) << "the command never started";

  operations::stop_running_shells();

  // Killed and reaped by the time the stop returns: the pid is gone, not even a zombie.
  EXPECT_FALSE(operations::child_process::is_tracked(pid));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // The operation itself ends with the shell (its pipes close) and reports the signal.
  const auto outcome = running.get();
  runtime.join();
  ASSERT_TRUE(std::holds_alternative<json>(outcome)) << describe(outcome);
  EXPECT_TRUE(std::get<json>(outcome)["exitCode"].is_null()) << describe(outcome);

  // Nothing starts once the agent is stopping.
  const json echo = {{"command", "echo hi"}};
  asio::io_context later;
  auto refused = asio::co_spawn(later, operations::shell(echo, home.path()), asio::use_future);
  later.run();
  EXPECT_EQ(std::get<Message>(refused.get()).text, operations::messages::could_not_spawn_shell.text);
}

}  // namespace shell_stop_test
