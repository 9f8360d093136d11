#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// Shell children of the exec operation: started with posix_spawn, tracked in one process-wide
// table until they are reaped, so that a pid is never signalled after it has been reaped and
// no child outlives the agent's orderly stop.
namespace operations::child_process {

struct ExitRecord;

// Outcome of waiting for a child.
struct Exit {
  bool failed = false;  // the wait itself failed; `status` means nothing then
  int status = 0;       // as waitpid reports it
};

// One started "/bin/zsh -c command", leading a process group of its own. Dropping it before
// the child has been reaped kills the group and leaves reaping the child to the background.
class Child {
 public:
  Child(pid_t pid, int stdout_fd, int stderr_fd, int exit_fd, std::shared_ptr<ExitRecord> record);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The read ends of the output pipes; each can be taken once and then belongs to the caller.
  int take_stdout();
  int take_stderr();

  // Completes once the child has exited and been reaped. Cancellable.
  boost::asio::awaitable<Exit> wait_exit();

  // SIGKILL to the shell's process group, then reaping the shell without waiting for it.
  void kill_and_abandon();

 private:
  pid_t pid_;
  int stdout_fd_;
  int stderr_fd_;
  int exit_fd_;  // readable once the child has exited (a pidfd), or -1 where unavailable
  std::shared_ptr<ExitRecord> record_;
};

// Starts "/bin/zsh" with "-c" and `command` in `cwd`, with the agent's environment, standard
// input from the null device and standard output and error on two pipes. Nothing when the
// shell cannot be started, or after `stop_all`.
std::unique_ptr<Child> spawn_zsh(const std::string& command, const std::filesystem::path& cwd);

// Kills and reaps every child not yet reaped, and refuses to start new ones from then on.
void stop_all();

// ---- For tests only --------------------------------------------------------------------------

// Whether `pid` is a child started here and not yet reaped.
bool is_tracked(pid_t pid);

// Turns exit descriptors off to run the polling wait that systems without them use.
void use_exit_descriptors(bool enabled);

}  // namespace operations::child_process
