#include "operations/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace operations::child_process {

// Filled in by whoever reaps the child; guarded by the table's mutex.
struct ExitRecord {
  bool done = false;
  Exit exit;
};

namespace {

namespace asio = boost::asio;

// ---- Platform seam: close-on-exec pipes and an exit descriptor -----------------------------

// A pipe whose two ends are closed on exec. Callers hold the table's mutex, so where pipe2 is
// missing no other spawn can inherit the ends between pipe() and fcntl().
bool make_pipe(int (&ends)[2]) {
#if defined(__linux__)
  return ::pipe2(ends, O_CLOEXEC) == 0;
#else
  if (::pipe(ends) != 0) return false;
  for (int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Only the three standard streams may reach the command. Asio does not open sockets
// close-on-exec, so without this the gateway connections would be inherited and a background
// process could keep them open after the agent has dropped them.
bool close_other_descriptors(posix_spawn_file_actions_t& actions, short& flags) {
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  (void)actions;
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return true;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)flags;
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
#else
  (void)actions;
  (void)flags;
  return true;  // descriptors opened close-on-exec are all that stays behind
#endif
}

std::atomic<bool> exit_descriptors_enabled{true};

// A descriptor that becomes readable when `pid` exits, or -1: waits then poll waitpid instead.
int open_exit_descriptor(pid_t pid) {
#if defined(SYS_pidfd_open)
  if (!exit_descriptors_enabled) return -1;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// ---- The table of children not yet reaped ------------------------------------------------

struct Table {
  std::mutex mutex;
  bool stopping = false;
  std::unordered_map<pid_t, std::shared_ptr<ExitRecord>> live;
};

// Never destroyed: background reapers may still use it while the process exits.
Table& table() {
  static Table* instance = new Table;
  return *instance;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reaps `pid` if it has exited. Caller holds the table's mutex. True once the record is final.
bool try_reap_locked(Table& t, pid_t pid, ExitRecord& record, int flags) {
  if (record.done) return true;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, flags);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  record.done = true;
  record.exit = got == pid ? Exit{false, status} : Exit{true, 0};
  t.live.erase(pid);
  return true;
}

bool try_reap(pid_t pid, ExitRecord& record) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return try_reap_locked(t, pid, record, WNOHANG);
}

// Waits on a thread of its own (not a runtime thread) until `pid` has exited, then reaps it
// under the table's mutex. Waiting with WNOWAIT leaves the reaping, and with it the freedom of
// the pid, to the one place that also sends signals.
void reap_in_background(pid_t pid, std::shared_ptr<ExitRecord> record) {
  try {
    std::thread([pid, record = std::move(record)] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      Table& t = table();
      std::lock_guard lock(t.mutex);
      try_reap_locked(t, pid, *record, WNOHANG);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child stays in the table and stop_all reaps it at the latest.
  }
}

// Signals that an agent may have set to ignored; ignored dispositions survive exec, and the
// command should see, for example, SIGPIPE as any shell would.
constexpr std::array kDefaultSignals{SIGPIPE, SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGCHLD,
                                     SIGTTIN, SIGTTOU, SIGTSTP, SIGXFSZ, SIGUSR1, SIGUSR2};

}  // namespace

Child::Child(pid_t pid, int stdout_fd, int stderr_fd, int exit_fd, std::shared_ptr<ExitRecord> record)
    : pid_(pid), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd), exit_fd_(exit_fd), record_(std::move(record)) {}

Child::~Child() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(exit_fd_);
  kill_and_abandon();
}

int Child::take_stdout() { return std::exchange(stdout_fd_, -1); }
int Child::take_stderr() { return std::exchange(stderr_fd_, -1); }

void Child::kill_and_abandon() {
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    if (record_->done) return;
    // Still in the table, so the pid is ours (alive or a zombie), never a stranger's, and so is
    // the process group it leads: what the command started in the background goes with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    if (try_reap_locked(t, pid_, *record_, WNOHANG)) return;
  }
  reap_in_background(pid_, record_);
}

asio::awaitable<Exit> Child::wait_exit() {
  const auto executor = co_await asio::this_coro::executor;
  if (exit_fd_ >= 0) {
    asio::posix::stream_descriptor exit_descriptor(executor, std::exchange(exit_fd_, -1));
    while (!try_reap(pid_, *record_)) {
      auto [error] = co_await exit_descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) co_return Exit{true, 0};
      if (error) break;  // fall back to polling below
    }
  }
  // Without an exit descriptor: poll waitpid, starting fast since the output has usually just
  // ended because the shell exited.
  asio::steady_timer timer(executor);
  auto delay = std::chrono::milliseconds(1);
  while (!try_reap(pid_, *record_)) {
    timer.expires_after(delay);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return Exit{true, 0};
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
  Exit result;
  {
    std::lock_guard lock(table().mutex);
    result = record_->exit;
  }
  co_return result;
}

std::unique_ptr<Child> spawn_zsh(const std::string& command, const std::filesystem::path& cwd) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (t.stopping) return nullptr;

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };
  if (!make_pipe(out) || !make_pipe(err)) {
    close_all();
    return nullptr;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close_all();
    return nullptr;
  }
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    close_all();
    return nullptr;
  }

  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : kDefaultSignals) sigaddset(&defaults, signal_number);

  const std::string directory = cwd.string();
  // A process group of its own: the command's "kill 0" reaches only itself and what it
  // started, and the whole group can be ended at the time limit.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
  bool ready = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO) == 0 &&
               close_other_descriptors(actions, flags) &&
               posix_spawn_file_actions_addchdir_np(&actions, directory.c_str()) == 0 &&
               posix_spawnattr_setflags(&attributes, flags) == 0 && posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
               posix_spawnattr_setsigmask(&attributes, &empty_mask) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &defaults) == 0;

  pid_t pid = -1;
  if (ready) {
    std::string program = "/bin/zsh";
    std::string dash_c = "-c";
    // "--" ends zsh's options, so a command that starts with "-" runs as a command.
    std::string end_of_options = "--";
    std::string text = command;
    char* argv[] = {program.data(), dash_c.data(), end_of_options.data(), text.data(), nullptr};
    ready = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ) == 0;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own copies of the write ends; ours must go so end of file can come.
  close_fd(out[1]);
  close_fd(err[1]);
  if (!ready) {
    close_all();
    return nullptr;
  }

  auto record = std::make_shared<ExitRecord>();
  t.live.emplace(pid, record);
  return std::make_unique<Child>(pid, out[0], err[0], open_exit_descriptor(pid), std::move(record));
}

void stop_all() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.stopping = true;
  while (!t.live.empty()) {
    auto [pid, record] = *t.live.begin();
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    try_reap_locked(t, pid, *record, 0);
  }
}

void use_exit_descriptors(bool enabled) { exit_descriptors_enabled = enabled; }

bool is_tracked(pid_t pid) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.live.count(pid) != 0;
}

}  // namespace operations::child_process
