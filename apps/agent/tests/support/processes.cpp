/*
 * Checks on process ids: existence through signal 0, running through the state letter in the proc
 * stat file, and a bounded polling wait.
 */
#include "support/processes.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace testing_support {

// Signal 0 sends nothing; any error other than ESRCH, such as EPERM for another user's process,
// still means the pid exists.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return process_exists(pid);
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces or ')', so the state letter is read two
  // characters past the last ')'; for example, "42 (a b) Z ..." gives 'Z', a zombie.
  const auto end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && line.size() > end_of_name + 2 && line[end_of_name + 2] != 'Z';
}

bool eventually_ended(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
