/*
 * Runs HAProxy as a forked child for tests: the documented configuration is rewritten for loopback
 * and written with a log beside it in the test's folder, then ready polls /healthz through it
 * until an instance answers. free_port picks the front before anything starts, program finds the
 * binary, and the destructor ends the process with SIGTERM and reaps it.
 */
#include "support/balancer_process.hpp"

#include "support/service_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace service_test {

std::string BalancerProcess::program() {
  for (const char* path : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Lines with ssl, the scheme redirect, syslog or maxconn are dropped, bind :80 becomes the
// loopback front, and the first server line is replaced by one line per instance, numbered from 1,
// with later server lines skipped; servers {5001, 5002} give two server lines aimed at those
// ports.
std::string BalancerProcess::loopback_configuration(unsigned short front, const std::vector<unsigned short>& servers) {
  std::ifstream in(KAVRO_HAPROXY_CONFIG);
  std::ostringstream out;
  std::string line;
  bool servers_written = false;
  while (std::getline(in, line)) {
    if (line.find(" ssl ") != std::string::npos || line.find("redirect scheme") != std::string::npos ||
        line.find("log /dev/log") != std::string::npos || line.find("maxconn") != std::string::npos) {
      continue;
    }
    if (const auto at = line.find("bind :80"); at != std::string::npos) {
      line.replace(at, 8, "bind 127.0.0.1:" + std::to_string(front));
    }
    // The documented server lines give way to one per instance here.
    if (line.find("    server ") == 0) {
      if (servers_written) continue;
      servers_written = true;
      for (std::size_t i = 0; i < servers.size(); ++i) {
        out << "    server kavro" << i + 1 << " 127.0.0.1:" << servers[i] << "\n";
      }
      continue;
    }
    out << line << "\n";
  }
  return out.str();
}

// HAProxy cannot report a port it took itself.
unsigned short BalancerProcess::free_port() {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose; the acceptor closes on return, which frees the port for the
  // caller.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

BalancerProcess::BalancerProcess(const std::filesystem::path& folder, unsigned short front,
                                 const std::vector<unsigned short>& servers)
    : folder_(folder), port_(front) {
  const auto config = folder_ / "haproxy.cfg";
  std::ofstream(config) << loopback_configuration(port_, servers);
  const auto log = (folder_ / "haproxy.log").string();
  const auto haproxy = program();
  pid_ = ::fork();
  if (pid_ == 0) {
    // In the child, stdout truncates the log and stderr appends to it; exit 126 means the log
    // could not be opened and 127 that exec failed, as it does when program() is empty.
    if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr)) _exit(126);
    ::execl(haproxy.c_str(), haproxy.c_str(), "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

BalancerProcess::~BalancerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool BalancerProcess::ready() {
  // Refused connections until it listens, 503 until a server passed its health check.
  bool exited = false;
  const bool up = eventually([&] {
    // A nonzero waitpid means the child is gone and now reaped, so pid_ is cleared below and the
    // destructor signals nothing.
    if (::waitpid(pid_, nullptr, WNOHANG) != 0) return exited = true;
    try {
      return send_request(port_, "GET", "/healthz").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  });
  if (exited) pid_ = -1;
  return up && !exited;
}

std::string BalancerProcess::log() const {
  std::ifstream in(folder_ / "haproxy.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace service_test
