#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace service_test {

// HAProxy (Debian's) on a free loopback port in front of service instances on loopback, run with
// the configuration docs/cluster/haproxy.cfg gives: its TLS listener, syslog and connection cap
// left out (a test has no certificate, no syslog, and maybe not the open-file limit the cap
// needs), one server line per instance.
class BalancerProcess {
 public:
  // The haproxy program, or empty where it is not installed.
  static std::string program();
  // The documented configuration, so changed, with its front on `front`.
  static std::string loopback_configuration(unsigned short front, const std::vector<unsigned short>& servers);

  // A loopback port that was free a moment ago: the front, chosen before the instances start
  // so that they can be given it as their public origin.
  static unsigned short free_port();

  // Starts HAProxy on `front` with its configuration and log in `folder`.
  BalancerProcess(const std::filesystem::path& folder, unsigned short front, const std::vector<unsigned short>& servers);
  ~BalancerProcess();
  BalancerProcess(const BalancerProcess&) = delete;
  BalancerProcess& operator=(const BalancerProcess&) = delete;

  unsigned short port() const { return port_; }
  // Waits until it forwards GET /healthz with 200 (a server passed its health check); false
  // when it exited instead, or never did within a generous bound.
  bool ready();
  std::string log() const;

 private:
  std::filesystem::path folder_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace service_test
