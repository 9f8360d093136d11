#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_gateway.hpp"

namespace testing_support {

class TempHome;

// A credential of the service's form; valid for the agent.
inline constexpr std::string_view kTestCredential = "kvr_dev_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

using Environment = std::map<std::string, std::string>;

// The environment of an agent that talks to `gateway` on both channels: HOME is the temporary
// home, the credential comes from a private token file written there, and one agent "second"
// lasts `millis_per_second` milliseconds (back-off waits and heartbeats).
Environment agent_environment(const TempHome& home, const TestGateway& gateway, long millis_per_second = 50);

// How the agent process ended.
struct ExitStatus {
  bool exited = false;  // false: ended by signal `signal`
  int code = 0;
  int signal = 0;
};

// The real built kavro-agent (KAVRO_AGENT_PATH) running with exactly the given environment.
// Its standard output and error are captured line by line. Killed and reaped on destruction.
class AgentProcess {
 public:
  explicit AgentProcess(const Environment& environment, std::string executable = KAVRO_AGENT_PATH);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  void interrupt();  // SIGINT
  void terminate();  // SIGTERM
  void kill();       // SIGKILL

  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = kWait);

  // Waits until standard error (or output) holds `line` at least `count` times.
  bool wait_stderr(std::string_view line, std::size_t count = 1, std::chrono::milliseconds timeout = kWait);
  bool wait_stdout(std::string_view line, std::size_t count = 1, std::chrono::milliseconds timeout = kWait);
  // After wait_exit has seen the exit, these wait until both streams have ended.
  std::vector<std::string> stderr_lines();
  std::vector<std::string> stdout_lines();
  // Both streams, for assertion messages.
  std::string output();

 private:
  struct Stream {
    std::vector<std::string> lines;
    std::string partial;
    bool ended = false;
  };
  void read_stream(int fd, Stream& stream);
  bool wait_line(Stream& stream, std::string_view line, std::size_t count, std::chrono::milliseconds timeout);
  void settle(std::unique_lock<std::mutex>& lock);

  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace testing_support
