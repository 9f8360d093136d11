/*
 * Starts the agent executable as a child process with exactly the given environment and captures
 * its standard output and error through two pipes. Each pipe is drained by its own reader thread
 * into a Stream of complete lines, guarded by one mutex. Readers notify the condition variable on
 * every chunk and at end of file, which is what wakes wait_stdout and wait_stderr. wait_exit polls
 * waitpid and caches the status; once the exit is known, the line accessors wait for both readers
 * to finish. The destructor kills a still-running child and joins both readers, which end only
 * when every holder of the pipes' write ends has closed them.
 */
#include "support/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "support/temp_home.hpp"

namespace testing_support {

// Writes the credential, with a trailing newline, to a private token file in the temporary home
// and points the agent at it, at the gateway's two URLs and at a time scale. PATH is fixed to the
// system directories, so nothing from the runner's environment leaks in.
Environment agent_environment(const TempHome& home, const TestGateway& gateway, long millis_per_second) {
  const auto token = home.write(".config/kavro/device-token", std::string(kTestCredential) + "\n");
  return {
      {"HOME", home.path().string()},
      {"PATH", "/usr/bin:/bin"},
      {"KAVRO_WS_URL", gateway.account_url()},
      {"KAVRO_MCP_WS_URL", gateway.mcp_url()},
      {"KAVRO_DEVICE_TOKEN_FILE", token.string()},
      {"KAVRO_TEST_TIME_SCALE_MS", std::to_string(millis_per_second)},
  };
}

AgentProcess::AgentProcess(const Environment& environment, std::string executable) {
  int out_pipe[2];
  int err_pipe[2];
  // Both pipes are close-on-exec so the agent keeps none of the parent's pipe ends; dup2 clears
  // that flag on its copies, so only descriptors 1 and 2 survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  // entries owns the strings and envp points into them, so entries must not change after envp is
  // filled. Both arrays are built before fork, so the child does no allocation before execve.
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {executable.data(), nullptr};

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child: if execve fails it exits with 127, which wait_exit then reports as exited with
  // code 127.
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The test runner may ignore or block SIGINT; the agent must see it as launchd would.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // execve keeps the signal mask, so a SIGINT or SIGTERM blocked by the runner would otherwise
    // stay blocked in the agent.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(executable.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends were closed above, so each reader sees end of file once the agent and
  // anything that inherited its pipes close them; each thread closes its own read end.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { read_stream(fd, out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { read_stream(fd, err_); });
}

// A zero timeout checks once without blocking; a child still running gets SIGKILL and up to a
// minute to be reaped. The joins can still block while another process holds the pipes open.
AgentProcess::~AgentProcess() {
  if (!wait_exit(std::chrono::milliseconds(0))) {
    kill();
    wait_exit(std::chrono::milliseconds(60000));
  }
  out_reader_.join();
  err_reader_.join();
}

// Splits the bytes into lines on '\n' and drops the newline; a trailing fragment without one
// becomes the last line at end of file or on a read error. For example, the chunks "ab\nc" then
// "d\n" give the lines "ab" and "cd".
void AgentProcess::read_stream(int fd, Stream& stream) {
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Held while the Stream changes so waiters under the same mutex never see a line
    // half-appended.
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      if (!stream.partial.empty()) stream.lines.push_back(std::move(stream.partial));
      stream.ended = true;
      changed_.notify_all();
      break;
    }
    stream.partial.append(buffer, static_cast<std::size_t>(n));
    for (auto end = stream.partial.find('\n'); end != std::string::npos; end = stream.partial.find('\n')) {
      stream.lines.push_back(stream.partial.substr(0, end));
      stream.partial.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
}

// Each of these sends its signal to the child's pid and ignores the result.
void AgentProcess::interrupt() { ::kill(pid_, SIGINT); }
void AgentProcess::terminate() { ::kill(pid_, SIGTERM); }
void AgentProcess::kill() { ::kill(pid_, SIGKILL); }

// Polls waitpid with WNOHANG every 5 ms until the deadline instead of blocking, so a timeout is
// possible. The first status seen is cached in exit_, because the pid can be reaped only once. A
// child killed by SIGKILL gives exited false, code 0 and that signal's number.
std::optional<ExitStatus> AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ExitStatus result;
      result.exited = WIFEXITED(status);
      result.code = result.exited ? WEXITSTATUS(status) : 0;
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      exit_ = result;
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts exact whole-line matches after each notification; a fragment still waiting for its
// newline does not count. It returns false at the timeout even when the stream ended earlier.
bool AgentProcess::wait_line(Stream& stream, std::string_view line, std::size_t count,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count(stream.lines.begin(), stream.lines.end(), line)) >= count;
  });
}

bool AgentProcess::wait_stderr(std::string_view line, std::size_t count, std::chrono::milliseconds timeout) {
  return wait_line(err_, line, count, timeout);
}

bool AgentProcess::wait_stdout(std::string_view line, std::size_t count, std::chrono::milliseconds timeout) {
  return wait_line(out_, line, count, timeout);
}

void AgentProcess::settle(std::unique_lock<std::mutex>& lock) {
  // The process is reaped before its readers reach end of file; once it has exited, wait for
  // both, so what a test reads is all the process wrote. A child that inherited the pipes could
  // hold them open, hence the generous bound instead of waiting for ever.
  if (!exit_) return;
  changed_.wait_for(lock, kWait, [&] { return out_.ended && err_.ended; });
}

std::vector<std::string> AgentProcess::stderr_lines() {
  std::unique_lock lock(mutex_);
  settle(lock);
  return err_.lines;
}

std::vector<std::string> AgentProcess::stdout_lines() {
  std::unique_lock lock(mutex_);
  settle(lock);
  return out_.lines;
}

// Each line gets its newline back, so the text matches what was written except for a missing final
// newline.
std::string AgentProcess::output() {
  std::unique_lock lock(mutex_);
  settle(lock);
  std::string text = "--- stdout\n";
  for (const auto& line : out_.lines) text += line + "\n";
  text += "--- stderr\n";
  for (const auto& line : err_.lines) text += line + "\n";
  return text;
}

}  // namespace testing_support
