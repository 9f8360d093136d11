#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace service_test {

// The built kavro-agent in a process of its own, configured the way the desktop app configures
// it: `home` as its home folder, its device token in a file there, both channels pointed at the
// service (or balancer) on 127.0.0.1:`port`. Its output goes to files in `home`.
class AgentProcess {
 public:
  AgentProcess(const std::filesystem::path& home, unsigned short port, const std::string& credential);
  // Interrupted as the desktop app stops it; killed when it does not end.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string output() const;
  // Waits (bounded, as a safety net) until the agent's output holds `text`.
  bool wait_output(const std::string& text) const;

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
};

}  // namespace service_test
