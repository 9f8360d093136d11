// Two instances on one PostgreSQL behind the HAProxy configuration that docs/cluster/haproxy.cfg
// gives, run on loopback: its health check finds them, and an MCP session and a device's
// WebSocket upgrade go through it.
#include "support/service_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temporary_postgres.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>

namespace service_test {
namespace balancer_test {

std::string haproxy_program() {
  for (const char* path : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// A port that was free a moment ago, for a program that cannot report the one it took.
unsigned short unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The documented configuration on loopback: no TLS listener (the test has no certificate), no
// syslog, HAProxy's default connection cap (the documented one needs an open-file limit a test
// machine may not grant), the front on `front` and the two servers on the instances' ports.
std::string loopback_configuration(unsigned short front, unsigned short first, unsigned short second) {
  std::ifstream in(KAVRO_HAPROXY_CONFIG);
  std::ostringstream out;
  std::string line;
  const auto replace = [&](const std::string& from, const std::string& to) {
    if (const auto at = line.find(from); at != std::string::npos) line.replace(at, from.size(), to);
  };
  while (std::getline(in, line)) {
    if (line.find(" ssl ") != std::string::npos || line.find("redirect scheme") != std::string::npos ||
        line.find("log /dev/log") != std::string::npos || line.find("maxconn") != std::string::npos) {
      continue;
    }
    replace("bind :80", "bind 127.0.0.1:" + std::to_string(front));
    replace("127.0.0.1:8701", "127.0.0.1:" + std::to_string(first));
    replace("127.0.0.1:8702", "127.0.0.1:" + std::to_string(second));
    out << line << "\n";
  }
  return out.str();
}

class Balancer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = TemporaryPostgres::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (haproxy_program().empty()) GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
    cluster_ = std::make_unique<TemporaryPostgres>();
    const auto uri = cluster_->create_database("kavro");
    front_ = unused_port();
    const std::vector<std::string> options{"--database", uri, "--public-origin",
                                           "http://127.0.0.1:" + std::to_string(front_), "--trusted-proxy",
                                           "127.0.0.1"};
    first_ = std::make_unique<ServiceProcess>(options);
    second_ = std::make_unique<ServiceProcess>(options);
    ASSERT_NE(first_->port(), 0) << first_->log();
    ASSERT_NE(second_->port(), 0) << second_->log();

    config_ = first_->folder() / "haproxy.cfg";
    std::ofstream(config_) << loopback_configuration(front_, first_->port(), second_->port());
    const auto log = (first_->folder() / "haproxy.log").string();
    const auto program = haproxy_program();
    haproxy_ = ::fork();
    if (haproxy_ == 0) {
      if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr)) _exit(126);
      ::execl(program.c_str(), program.c_str(), "-db", "-f", config_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Up once it listens and a server passed its health check; refused connections until then.
    ASSERT_TRUE(eventually([&] {
      if (::waitpid(haproxy_, nullptr, WNOHANG) != 0) return true;
      try {
        return send_request(front_, "GET", "/healthz").status == 200;
      } catch (const std::exception&) {
        return false;
      }
    }));
    ASSERT_EQ(::waitpid(haproxy_, nullptr, WNOHANG), 0) << haproxy_log();
  }
  void TearDown() override {
    if (haproxy_ > 0) {
      ::kill(haproxy_, SIGTERM);
      ::waitpid(haproxy_, nullptr, 0);
    }
  }
  std::string haproxy_log() const {
    std::ifstream in(first_->folder() / "haproxy.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::unique_ptr<TemporaryPostgres> cluster_;
  std::unique_ptr<ServiceProcess> first_, second_;
  std::filesystem::path config_;
  unsigned short front_ = 0;
  pid_t haproxy_ = -1;
};

TEST_F(Balancer, AnMcpSessionAndADeviceChannelGoThroughTheDocumentedConfiguration) {
  const auto made = post_json(first_->port(), "/api/account/tokens", {{"name", "balanced"}, {"scopes", "files:read"}},
                              {{"authorization", first_->admin_authorization()}});
  ASSERT_EQ(made.status, 200) << made.describe();
  Headers headers{{"authorization", "Bearer " + made.json_body().value("token", "")},
                  {"accept", "application/json, text/event-stream"}};
  const auto opened =
      post_json(front_, "/mcp",
                {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                 {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                             {"clientInfo", {{"name", "balanced"}, {"version", "1"}}}}}},
                headers);
  ASSERT_EQ(opened.status, 200) << opened.describe() << "\n" << haproxy_log();
  headers["mcp-session-id"] = opened.header("mcp-session-id");
  headers["mcp-protocol-version"] = "2025-06-18";
  // Each on a connection of its own, so the balancer spreads them over both instances.
  for (int id = 2; id < 8; ++id) {
    const auto listed = post_json(front_, "/mcp", {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}}, headers);
    EXPECT_EQ(listed.status, 200) << listed.describe();
  }

  // A device paired through the balancer opens its channel through it: the WebSocket upgrade.
  const auto started = post_json(front_, "/api/desktop/pair/start", {{"name", "Balanced Mac"}, {"os", "macos"}});
  ASSERT_EQ(started.status, 200) << started.describe();
  // Approved on an instance directly: the admin token is each instance's own.
  const auto approved =
      post_json(first_->port(), "/api/account/pairings/" + started.json_body().value("userCode", "") + "/approve",
                json::object(), {{"authorization", first_->admin_authorization()}});
  ASSERT_EQ(approved.status, 200) << approved.describe();
  DeviceClient device(front_, kMcpPath, started.json_body().value("credential", ""));
  EXPECT_EQ(device.handshake_status(), 101);
  EXPECT_EQ(device.read(), "ready");
}

}  // namespace balancer_test
}  // namespace service_test
