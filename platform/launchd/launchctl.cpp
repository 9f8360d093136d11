// A small per-user stand-in for launchd's launchctl on systems without launchd.
//
// It understands the commands KavroDesktop issues:
//   bootstrap gui/<uid> <plist>   load a job and start its supervisor
//   bootout gui/<uid>/<label>     stop the program, end the supervisor, unload the job
//   print gui/<uid>/<label>       describe a loaded job ("state = running", "pid = N")
//   enable|disable gui/<uid>/<label>   persistent override, checked by bootstrap
//   kickstart [-k] gui/<uid>/<label>   start the program now (-k: kill a running one first)
//   login                         bootstrap the saved jobs again (run at login, see below)
//
// Every loaded job has a supervisor: a detached process (own session) that starts the
// program, appends its output to the job's log files and, with KeepAlive, starts it again
// after it exits, no sooner than the throttle interval after the previous start.
//
// State lives in one folder per user (mode 0700):
//   lock                    held by every launchctl call while it reads or changes state
//   disabled/<label>        present while the service is disabled
//   saved/<label>           the job definition's path of a job to load again at login
//   jobs/<label>/lock       held by the job's supervisor for as long as it lives
//   jobs/<label>/supervisor the supervisor's process id
//   jobs/<label>/print      the text "print" shows, rewritten by the supervisor
//   jobs/<label>/program.lock  held by the running program (to find orphans of a dead supervisor)
// A job folder whose lock nobody holds belongs to a supervisor that died; it is cleaned up.
//
// Start at login: launchd loads the user's jobs at every login; here nothing runs after a
// logout or reboot until someone calls bootstrap. So a job that bootstrap loads is saved, and
// while any job is saved an XDG autostart entry, $XDG_CONFIG_HOME/autostart/kavro-launchd.desktop
// (~/.config/autostart by default), runs "launchctl login" when the user's session starts. A
// job is forgotten when it is disabled or its definition is gone; the entry goes with the
// last one.
//
// Environment (mainly for tests):
//   KAVRO_LAUNCHD_STATE_DIR         the state folder (default $XDG_STATE_HOME/kavro-launchd,
//                                   else ~/.local/state/kavro-launchd)
//   KAVRO_LAUNCHD_THROTTLE_INTERVAL seconds between KeepAlive starts (default 10)
//   KAVRO_LAUNCHD_EXIT_TIMEOUT      seconds from SIGTERM to SIGKILL (default 20)

#include <kavro/version.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <kavro/job.hpp>

#include "job_definition.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double kDefaultThrottleSeconds = 10.0;     // launchd's ThrottleInterval
constexpr double kDefaultExitTimeoutSeconds = 20.0;  // launchd's ExitTimeOut
constexpr int kExitUsage = 64;
constexpr int kExitNoSuchProcess = 3;
constexpr int kExitIo = 5;
constexpr int kExitDisabled = 119;
constexpr int kExitNotFound = 113;

struct Settings {
  double throttle = kDefaultThrottleSeconds;
  double exit_timeout = kDefaultExitTimeoutSeconds;
};

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return status;
}

double seconds_from_env(const char* name, double fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  char* end = nullptr;
  const double parsed = std::strtod(value, &end);
  if (end == value || *end || !std::isfinite(parsed) || parsed < 0) return fallback;
  return parsed;
}

double monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Creates the folder and any missing parents; the last one is (re)set to 0700 and must be
// a real directory owned by this user.
bool make_private_dir(const fs::path& dir, std::string& error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    error = "State folder " + dir.string() + " is not a private directory of this user";
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    error = "Could not protect " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

fs::path state_dir() {
  if (const char* dir = std::getenv("KAVRO_LAUNCHD_STATE_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg && xdg[0] == '/') {
    return fs::path(xdg) / "kavro-launchd";
  }
  return fs::path(home_directory()) / ".local/state/kavro-launchd";
}

// A job's log, opened without waiting: the supervisor waits for its program's exec, so a log
// path that is a FIFO nobody reads must not hold the start (it then fails, and the program
// writes to /dev/null). The program itself writes to its log as usual, blocking.
int open_log(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0600);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool write_file_atomic(const fs::path& path, const std::string& text) {
  const fs::path temp = path.string() + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written && rename(temp.c_str(), path.c_str()) == 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "gui/<uid>" with the caller's own uid.
bool parse_domain(const std::string& text) {
  return text == std::string(kavro::user_domain_prefix) + std::to_string(getuid());
}

// "gui/<uid>/<label>"; the label must be one plain path component.
std::optional<std::string> parse_target(const std::string& text) {
  const std::string prefix = std::string(kavro::user_domain_prefix) + std::to_string(getuid()) + "/";
  if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string label = text.substr(prefix.size());
  if (label.empty() || label == "." || label == ".." || label.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return label;
}

class StateFolder {
 public:
  bool open(std::string& error) {
    root_ = state_dir();
    if (!make_private_dir(root_, error) || !make_private_dir(root_ / "jobs", error) ||
        !make_private_dir(root_ / "disabled", error) || !make_private_dir(root_ / "saved", error)) {
      return false;
    }
    lock_fd_ = ::open((root_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0) {
      error = "Could not lock " + (root_ / "lock").string() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  ~StateFolder() {
    if (lock_fd_ >= 0) close(lock_fd_);
  }
  int lock_fd() const { return lock_fd_; }

  fs::path job_dir(const std::string& label) const { return root_ / "jobs" / label; }
  fs::path disabled_marker(const std::string& label) const { return root_ / "disabled" / label; }
  fs::path saved_dir() const { return root_ / "saved"; }

  // True while a live supervisor holds the job; a job folder without one is cleaned up.
  bool loaded(const std::string& label) const {
    const fs::path dir = job_dir(label);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return false;
    const int fd = ::open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      close(fd);
      return true;
    }
    if (fd >= 0) close(fd);
    clean_stale(label);
    return false;
  }

  // Removes the folder of a job whose supervisor is gone, ending a program it left behind.
  void clean_stale(const std::string& label) const {
    const fs::path dir = job_dir(label);
    const int fd = ::open((dir / "program.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // The program runs in a session of its own whose id is its pid; that id cannot be
        // reused while any member of the session is alive.
        const long pid = std::strtol(read_file(dir / "program.pid").c_str(), nullptr, 10);
        if (pid > 1) kill(static_cast<pid_t>(-pid), SIGKILL);
      }
      close(fd);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

 private:
  fs::path root_;
  int lock_fd_ = -1;
};

std::optional<Job> read_job(const std::string& path, std::string& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "Could not open " + path + ": " + std::strerror(errno ? errno : ENOENT);
    return std::nullopt;
  }
  // Like launchd: a job definition that others could change is refused.
  if (st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    error = "Path had bad ownership/permissions: " + path;
    return std::nullopt;
  }
  auto job = parse_job(read_file(path), path, error);
  if (job) job->plist_path = fs::absolute(path).string();
  return job;
}

// The environment launchd gives a job of the user's session, then the job's own variables.
std::vector<std::string> job_environment(const Job& job) {
  const passwd* pw = getpwuid(getuid());
  const std::string user = pw && pw->pw_name ? pw->pw_name : std::to_string(getuid());
  const char* shell = std::getenv("SHELL");
  const char* tmpdir = std::getenv("TMPDIR");
  std::map<std::string, std::string> env = {
      {"HOME", home_directory()},
      {"USER", user},
      {"LOGNAME", user},
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"SHELL", shell && *shell ? shell : (pw && pw->pw_shell ? pw->pw_shell : "/bin/sh")},
      {"TMPDIR", tmpdir && *tmpdir ? tmpdir : "/tmp/"},
  };
  for (const auto& [key, value] : job.environment) env[key] = value;
  std::vector<std::string> entries;
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  return entries;
}

class Supervisor {
 public:
  Supervisor(Job job, fs::path dir, Settings settings)
      : job_(std::move(job)), dir_(std::move(dir)), settings_(settings) {
    environment_ = job_environment(job_);
    for (auto& entry : environment_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
    for (auto& arg : job_.arguments) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    program_lock_ = (dir_ / "program.lock").string();
  }

  // Runs until bootout; signals are already blocked and collected with sigtimedwait.
  void run(int ready_fd) {
    write_file_atomic(dir_ / "supervisor", std::to_string(getpid()));
    if (job_.run_at_load || job_.keep_alive) start();
    publish();
    const char ready = 1;
    if (write(ready_fd, &ready, 1) != 1) {
      // The launchctl call that waits for us is gone; carry on regardless.
    }
    close(ready_fd);

    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    for (;;) {
      const double now = monotonic_now();
      if (child_ == 0) {
        if (stopping_) break;
        if (restart_now_) {
          restart_now_ = false;
          start();
          continue;
        }
      }
      double wait = -1;  // forever
      if (child_ != 0 && term_sent_at_ && !kill_sent_) {
        const double left = *term_sent_at_ + settings_.exit_timeout - now;
        if (left <= 0) {
          kill(child_, SIGKILL);
          kill_sent_ = true;
          continue;
        }
        wait = left;
      } else if (child_ == 0 && job_.keep_alive && runs_ > 0) {
        const double left = last_start_ + settings_.throttle - now;
        if (left <= 0) {
          start();
          continue;
        }
        wait = left;
      }
      siginfo_t info{};
      int sig;
      if (wait < 0) {
        sig = sigwaitinfo(&set, &info);
      } else {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(wait);
        ts.tv_nsec = static_cast<long>((wait - static_cast<double>(ts.tv_sec)) * 1e9);
        sig = sigtimedwait(&set, &info, &ts);
      }
      if (sig > 0) handle(sig);
    }
    publish();
  }

 private:
  void handle(int sig) {
    switch (sig) {
      case SIGCHLD:
        reap();
        break;
      case SIGUSR1:  // kickstart -k
        if (stopping_) break;
        restart_now_ = true;
        terminate_child();
        break;
      case SIGUSR2:  // kickstart
        if (!stopping_ && child_ == 0) restart_now_ = true;
        break;
      default:  // bootout
        stopping_ = true;
        restart_now_ = false;
        terminate_child();
        break;
    }
  }

  void terminate_child() {
    if (child_ == 0 || term_sent_at_) return;
    kill(child_, SIGTERM);
    term_sent_at_ = monotonic_now();
  }

  void reap() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid != child_) continue;
      // Like launchd, nothing of the job's session outlives its program.
      kill(-pid, SIGKILL);
      child_ = 0;
      term_sent_at_.reset();
      kill_sent_ = false;
      if (WIFEXITED(status))
        last_exit_ = std::to_string(WEXITSTATUS(status));
      else if (WIFSIGNALED(status))
        last_exit_ = std::string(strsignal(WTERMSIG(status)));
      unlink((dir_ / "program.pid").c_str());
      publish();
    }
  }

  void start() {
    last_start_ = monotonic_now();
    ++runs_;
    // Closed by a successful exec: the pid is published only once it names the program,
    // so a caller that reads it never finds this supervisor's image behind it.
    int execed[2];
    if (pipe(execed) != 0 || fcntl(execed[1], F_SETFD, FD_CLOEXEC) != 0) {
      last_exit_ = std::string("pipe failed: ") + std::strerror(errno);
      publish();
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(execed[0]);
      exec_program(execed[1]);
    }
    close(execed[1]);
    if (pid > 0) {
      char byte;
      while (read(execed[0], &byte, 1) < 0 && errno == EINTR) {
      }
      child_ = pid;
      write_file_atomic(dir_ / "program.pid", std::to_string(pid));
    } else {
      last_exit_ = std::string("fork failed: ") + std::strerror(errno);
    }
    close(execed[0]);
    publish();
  }

  [[noreturn]] void exec_program(int execed) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Whatever the caller of launchctl ignored, the job starts with default signal handling.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    setsid();
    // Held for the program's life; tells a later call that an orphan is still running.
    const int lock = open(program_lock_.c_str(), O_RDWR | O_CREAT, 0600);
    if (lock >= 0) flock(lock, LOCK_EX | LOCK_NB);
    const int in = open("/dev/null", O_RDONLY);
    int out = open_log(job_.stdout_path);
    int err = open_log(job_.stderr_path);
    if (out < 0) out = open("/dev/null", O_WRONLY);
    if (err < 0) err = open("/dev/null", O_WRONLY);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (chdir("/") != 0) _exit(78);
    execve(argv_[0], argv_.data(), envp_.data());
    close(execed);
    const std::string message = "launchctl: could not run " + job_.arguments[0] + ": " + std::strerror(errno) + "\n";
    if (write(STDERR_FILENO, message.data(), message.size()) < 0) _exit(78);
    _exit(78);  // EX_CONFIG, as launchd reports a job it cannot start
  }

  void publish() {
    std::ostringstream text;
    constexpr std::string_view kNotRunning = "state = not running";
    text << kavro::user_domain_prefix << getuid() << "/" << job_.label << " = {\n"
         << "\tactive count = " << (child_ ? 1 : 0) << "\n"
         << "\tpath = " << job_.plist_path << "\n"
         << "\ttype = LaunchAgent\n"
         << "\t" << (child_ ? kavro::print_running : kNotRunning) << "\n\n"
         << "\tprogram = " << job_.arguments[0] << "\n"
         << "\targuments = {\n";
    for (const auto& arg : job_.arguments) text << "\t\t" << arg << "\n";
    text << "\t}\n\n"
         << "\tstdout path = " << job_.stdout_path << "\n"
         << "\tstderr path = " << job_.stderr_path << "\n"
         << "\truns = " << runs_ << "\n";
    if (child_) text << "\t" << kavro::print_pid << child_ << "\n";
    text << "\tlast exit code = " << last_exit_ << "\n"
         << "\tproperties = " << (job_.keep_alive ? "keepalive | " : "") << (job_.run_at_load ? "runatload" : "")
         << "\n"
         << "}\n";
    write_file_atomic(dir_ / "print", text.str());
  }

  Job job_;
  fs::path dir_;
  Settings settings_;
  std::vector<std::string> environment_;
  std::vector<char*> envp_;
  std::vector<char*> argv_;
  std::string program_lock_;
  pid_t child_ = 0;
  int runs_ = 0;
  double last_start_ = 0;
  std::string last_exit_ = "(never exited)";
  std::optional<double> term_sent_at_;
  bool kill_sent_ = false;
  bool stopping_ = false;
  bool restart_now_ = false;
};

// ---- start at login ----

fs::path autostart_entry() {
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    config = fs::path(home_directory()) / ".config";
  }
  return config / "autostart" / "kavro-launchd.desktop";
}

// One argument of an Exec line: quoted, with the characters that are special inside quotes
// escaped, then the backslashes doubled once more for the desktop file's string value.
std::string exec_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';  // field codes start with %
    value += c;
  }
  return value;
}

std::string this_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("launchctl") : self.string();
}

std::vector<std::string> saved_labels(const StateFolder& state) {
  std::vector<std::string> labels;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state.saved_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    // A ".tmp" file is a write that never finished, not a job.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) continue;
    labels.push_back(name);
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

// The autostart entry exists exactly while some job is saved. Failures are reported and
// otherwise ignored: the job itself is loaded either way.
void update_autostart(const StateFolder& state) {
  const fs::path entry = autostart_entry();
  std::error_code ec;
  if (saved_labels(state).empty()) {
    fs::remove(entry, ec);
    return;
  }
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kavro background jobs\n"
      "Comment=Starts the jobs that launchctl loaded, such as the Kavro agent, at login\n"
      "Exec=" +
      exec_argument(this_program()) +
      " login\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (read_file(entry) == text) return;
  fs::create_directories(entry.parent_path(), ec);
  if (!write_file_atomic(entry, text)) {
    std::fprintf(stderr, "Could not write the autostart entry %s: %s\n", entry.c_str(), std::strerror(errno));
  }
}

void save_job(const StateFolder& state, const std::string& label, const std::string& plist) {
  if (!write_file_atomic(state.saved_dir() / label, plist)) {
    std::fprintf(stderr, "Could not save %s for the next login: %s\n", label.c_str(), std::strerror(errno));
  }
  update_autostart(state);
}

void forget_job(const StateFolder& state, const std::string& label) {
  unlink((state.saved_dir() / label).c_str());
  update_autostart(state);
}

std::string not_found(const std::string& label) {
  return "Could not find service \"" + label + "\" in domain for user gui: " + std::to_string(getuid());
}

// Reads "runs = N" from the job's description.
long job_runs(const fs::path& dir) {
  const std::string text = read_file(dir / "print");
  const auto at = text.find("\truns = ");
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 8, nullptr, 10);
}

pid_t supervisor_pid(const fs::path& dir) {
  return static_cast<pid_t>(std::strtol(read_file(dir / "supervisor").c_str(), nullptr, 10));
}

int bootstrap(StateFolder& state, const std::string& domain, const std::string& plist) {
  if (!parse_domain(domain)) return fail(kExitIo, "Bootstrap failed: 5: Input/output error\nUnknown domain: " + domain);
  std::string error;
  const auto job = read_job(plist, error);
  if (!job) return fail(kExitIo, "Bootstrap failed: 5: Input/output error\n" + error);
  if (state.loaded(job->label)) {
    return fail(kExitIo,
                "Bootstrap failed: 5: Input/output error\nService is already loaded: " + domain + "/" + job->label);
  }
  if (access(state.disabled_marker(job->label).c_str(), F_OK) == 0) {
    return fail(kExitDisabled, "Bootstrap failed: 119: Service is disabled");
  }
  const fs::path dir = state.job_dir(job->label);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!make_private_dir(dir, error)) return fail(kExitIo, "Bootstrap failed: 5: Input/output error\n" + error);

  // The job lock is taken here and inherited by the supervisor, so the job counts as
  // loaded from the moment this call returns.
  const int job_lock = open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (job_lock < 0 || flock(job_lock, LOCK_EX) != 0) {
    return fail(kExitIo, "Bootstrap failed: 5: Input/output error\nCould not lock the job");
  }
  int ready[2];
  if (pipe(ready) != 0) return fail(kExitIo, "Bootstrap failed: 5: Input/output error");
  const Settings settings{seconds_from_env("KAVRO_LAUNCHD_THROTTLE_INTERVAL", kDefaultThrottleSeconds),
                          seconds_from_env("KAVRO_LAUNCHD_EXIT_TIMEOUT", kDefaultExitTimeoutSeconds)};

  const pid_t first = fork();
  if (first == 0) {
    // Detach: a new session, then a grandchild that can never regain a terminal.
    setsid();
    if (fork() != 0) _exit(0);
    // An ignored signal is dropped even while blocked, and an ignored SIGCHLD reaps children
    // unseen: start from default handling, whatever the caller of launchctl had.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // Keep nothing of the caller's: its pipes must reach end of file when launchctl exits.
    const long max_fd = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != job_lock && fd != ready[1]) close(fd);
    }
    if (chdir("/") != 0) _exit(1);
    Supervisor(*job, dir, settings).run(ready[1]);
    _exit(0);
  }
  close(ready[1]);
  close(job_lock);
  if (first < 0) {
    close(ready[0]);
    return fail(kExitIo, "Bootstrap failed: 5: Input/output error\nfork failed");
  }
  waitpid(first, nullptr, 0);
  char byte = 0;
  const ssize_t got = read(ready[0], &byte, 1);
  close(ready[0]);
  if (got != 1) return fail(kExitIo, "Bootstrap failed: 5: Input/output error\nSupervisor did not start");
  save_job(state, job->label, job->plist_path);
  return 0;
}

int bootout(StateFolder& state, const std::string& label) {
  if (!state.loaded(label)) return fail(kExitNoSuchProcess, "Boot-out failed: 3: No such process");
  const fs::path dir = state.job_dir(label);
  const pid_t supervisor = supervisor_pid(dir);
  if (supervisor > 1) kill(supervisor, SIGTERM);
  // The supervisor holds the job lock until its program is gone and it exits.
  const int fd = open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    flock(fd, LOCK_EX);
    close(fd);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

int print(StateFolder& state, const std::string& label) {
  if (!state.loaded(label)) return fail(kExitNotFound, not_found(label));
  const std::string text = read_file(state.job_dir(label) / "print");
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int kickstart(StateFolder& state, const std::string& label, bool kill_first) {
  if (!state.loaded(label)) return fail(kExitNotFound, not_found(label));
  const fs::path dir = state.job_dir(label);
  const long before = job_runs(dir);
  const std::string text = read_file(dir / "print");
  const bool running = text.find("state = running") != std::string::npos;
  if (running && !kill_first) return 0;
  if (kill(supervisor_pid(dir), kill_first ? SIGUSR1 : SIGUSR2) != 0) {
    return fail(kExitNotFound, not_found(label));
  }
  // Return once the new instance has been started, as launchd does.
  const double deadline = monotonic_now() + kDefaultExitTimeoutSeconds +
                          seconds_from_env("KAVRO_LAUNCHD_EXIT_TIMEOUT", kDefaultExitTimeoutSeconds);
  while (job_runs(dir) <= before) {
    if (monotonic_now() > deadline || !state.loaded(label)) {
      return fail(kExitIo, "Kickstart failed: 5: Input/output error");
    }
    usleep(10 * 1000);
  }
  return 0;
}

int set_disabled(StateFolder& state, const std::string& label, bool disabled) {
  const fs::path marker = state.disabled_marker(label);
  if (!disabled) {
    unlink(marker.c_str());
    return 0;
  }
  const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(kExitIo, std::string("Could not disable service: ") + std::strerror(errno));
  close(fd);
  // A disabled service stays off across logins.
  forget_job(state, label);
  return 0;
}

// Loads every saved job that is not loaded yet, as launchd does at login.
int login(StateFolder& state) {
  const std::string domain = "gui/" + std::to_string(getuid());
  int status = 0;
  for (const std::string& label : saved_labels(state)) {
    const std::string plist = read_file(state.saved_dir() / label);
    struct stat st {};
    if (plist.empty() || stat(plist.c_str(), &st) != 0 || access(state.disabled_marker(label).c_str(), F_OK) == 0) {
      unlink((state.saved_dir() / label).c_str());
      continue;
    }
    if (state.loaded(label)) continue;
    if (bootstrap(state, domain, plist) != 0) status = kExitIo;
  }
  update_autostart(state);
  return status;
}

int usage() {
  return fail(kExitUsage,
              "Usage: launchctl bootstrap gui/<uid> <plist>\n"
              "       launchctl bootout|print|enable|disable gui/<uid>/<label>\n"
              "       launchctl kickstart [-k] gui/<uid>/<label>\n"
              "       launchctl login");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("launchctl (Kavro stand-in) %s\n", kavro::version);
    return 0;
  }
  const std::string command = args[0];

  StateFolder state;
  std::string error;
  if (!state.open(error)) return fail(kExitIo, error);

  if (command == "login") return args.size() == 1 ? login(state) : usage();
  if (command == "bootstrap") {
    if (args.size() != 3) return usage();
    return bootstrap(state, args[1], args[2]);
  }
  bool kill_first = false;
  if (command == "kickstart" && args.size() == 3 && args[1] == "-k") {
    kill_first = true;
    args.erase(args.begin() + 1);
  }
  if (args.size() != 2) return usage();
  const auto label = parse_target(args[1]);
  if (!label) return fail(kExitIo, "Unrecognized target specifier: " + args[1]);
  if (command == "bootout") return bootout(state, *label);
  if (command == "print") return print(state, *label);
  if (command == "kickstart") return kickstart(state, *label, kill_first);
  if (command == "enable") return set_disabled(state, *label, false);
  if (command == "disable") return set_disabled(state, *label, true);
  return usage();
}
