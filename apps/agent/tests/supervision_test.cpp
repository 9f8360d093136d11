// Supervision of each channel: the log line per failure class, the back-off, independence of
// the two channels, and interrupts during the wait.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/retry_policy.hpp"
#include "gateway/session.hpp"
#include "support/connected_agent.hpp"

namespace supervision_test {

namespace fs = std::filesystem;
using testing_support::agent_environment;
using testing_support::AgentProcess;
using testing_support::Environment;
using testing_support::kAccountPath;
using testing_support::kMcpPath;
using testing_support::TempHome;
using testing_support::TestGateway;

TEST(Backoff, DoublesToThirtyAndStays) {
  std::vector<long> waits;
  for (long delay = 1, i = 0; i < 8; ++i, delay = next_retry_delay(delay)) waits.push_back(delay);
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

struct LineCase {
  const char* name;
  Channel channel;
  SessionOutcome outcome;
  const char* line;
};

class FailureLine : public testing::TestWithParam<LineCase> {};

TEST_P(FailureLine, NamesTheChannelAndClass) {
  EXPECT_EQ(failure_line(GetParam().channel, GetParam().outcome), GetParam().line);
}

using Kind = SessionOutcome::Kind;
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureLine,
    testing::Values(
        LineCase{"unauthorized",
                 Channel::account,
                 {Kind::refused, 401},
                 "Kavro account authorization rejected (HTTP 401); retrying only that channel."},
        LineCase{"forbidden",
                 Channel::account,
                 {Kind::refused, 403},
                 "Kavro account Gateway refused WebSocket (HTTP 403 Forbidden)."},
        LineCase{"status_without_phrase",
                 Channel::mcp,
                 {Kind::refused, 499},
                 "Kavro mcp Gateway refused WebSocket (HTTP 499 <unknown status code>)."},
        LineCase{"transport", Channel::mcp, {Kind::transport, 0}, "Kavro mcp transport unavailable; retrying."},
        LineCase{"session", Channel::account, {Kind::session, 0}, "Kavro account connection unavailable; retrying."}),
    [](const auto& info) { return std::string(info.param.name); });

// Refused handshakes, end to end: the line and a retry, for ever.
struct RefusedCase {
  const char* name;
  int status;
  const char* line;
};

class RefusedHandshake : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedHandshake, IsLoggedAndRetriedWhileTheOtherChannelStaysUp) {
  const auto& row = GetParam();
  TempHome home;
  TestGateway gateway;
  gateway.answer(kAccountPath, row.status);
  AgentProcess agent(agent_environment(home, gateway, 10));
  ASSERT_TRUE(agent.wait_stderr(row.line, 3)) << agent.output();
  EXPECT_EQ(gateway.next_handshake(kAccountPath)->status, row.status);

  auto mcp = gateway.next_connection(kMcpPath);
  ASSERT_TRUE(mcp) << agent.output();
  ASSERT_TRUE(mcp->send_text("ready"));
  const auto result = mcp->request(testing_support::fs_request("stat", {{"path", "~"}}));
  ASSERT_TRUE(result) << agent.output();
  EXPECT_FALSE(mcp->is_closed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedHandshake,
    testing::Values(RefusedCase{"unauthorized", 401,
                                "Kavro account authorization rejected (HTTP 401); retrying only that channel."},
                    RefusedCase{"forbidden", 403, "Kavro account Gateway refused WebSocket (HTTP 403 Forbidden)."},
                    RefusedCase{"no_standard_phrase", 499,
                                "Kavro account Gateway refused WebSocket (HTTP 499 <unknown status code>)."},
                    RefusedCase{"server_error", 503,
                                "Kavro account Gateway refused WebSocket (HTTP 503 Service Unavailable)."}),
    [](const auto& info) { return std::string(info.param.name); });

// A port on 127.0.0.1 with nothing listening.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(Supervision, GatewayDownIsATransportFailure) {
  TempHome home;
  TestGateway gateway;
  Environment environment = agent_environment(home, gateway, 10);
  environment["KAVRO_MCP_WS_URL"] = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/beta/agent/ws";
  AgentProcess agent(environment);
  ASSERT_TRUE(agent.wait_stderr("Kavro mcp transport unavailable; retrying.", 2)) << agent.output();
  EXPECT_TRUE(gateway.next_connection(kAccountPath)) << agent.output();
}

// Time between consecutive handshakes, at least the back-off (lower bounds only: a loaded
// machine can only make the waits longer).
TEST(Supervision, WaitsGrowAndAreNeverReset) {
  constexpr long kMillis = 20;
  TempHome home;
  TestGateway gateway;
  gateway.answer(kAccountPath, 401);
  Environment environment = agent_environment(home, gateway, kMillis);
  environment.erase("KAVRO_MCP_WS_URL");
  AgentProcess agent(environment);

  std::vector<std::chrono::steady_clock::time_point> attempts;
  for (int i = 0; i < 7; ++i) {
    if (i == 6) gateway.answer(kAccountPath, 101);
    const auto handshake = gateway.next_handshake(kAccountPath, std::chrono::seconds(30));
    ASSERT_TRUE(handshake) << agent.output();
    attempts.push_back(handshake->at);
  }
  const long expected[] = {1, 2, 4, 8, 16, 30};
  for (std::size_t i = 0; i + 1 < attempts.size(); ++i) {
    EXPECT_GE(attempts[i + 1] - attempts[i], std::chrono::milliseconds(expected[i] * kMillis)) << "wait " << i;
  }

  // An acknowledged session that drops is retried after the current delay (30), not after 1.
  auto session = gateway.next_connection(kAccountPath);
  ASSERT_TRUE(session) << agent.output();
  ASSERT_TRUE(session->send_text("ready"));
  const auto dropped = std::chrono::steady_clock::now();
  session->drop();
  const auto next = gateway.next_handshake(kAccountPath, std::chrono::seconds(30));
  ASSERT_TRUE(next) << agent.output();
  EXPECT_GE(next->at - dropped, std::chrono::milliseconds(30 * kMillis));
  EXPECT_TRUE(agent.wait_stderr("Kavro account connection unavailable; retrying.")) << agent.output();
}

TEST(Supervision, InterruptDuringTheWaitEndsAtOnce) {
  TempHome home;
  TestGateway gateway;
  gateway.answer(kAccountPath, 401);
  gateway.answer(kMcpPath, 401);
  // One agent second is a minute: the first wait would outlast the test's patience.
  AgentProcess agent(agent_environment(home, gateway, 60000));
  ASSERT_TRUE(agent.wait_stderr("Kavro account authorization rejected (HTTP 401); retrying only that channel."))
      << agent.output();
  ASSERT_TRUE(agent.wait_stderr("Kavro mcp authorization rejected (HTTP 401); retrying only that channel."))
      << agent.output();
  ASSERT_TRUE(gateway.next_handshake(kAccountPath));
  // An interrupt that lands between the log line and the start of the wait is not seen (the
  // loop listens only while it waits), so repeat it; the minute-long wait must still end early.
  std::optional<testing_support::ExitStatus> status;
  for (int attempt = 0; attempt < 10 && !status; ++attempt) {
    agent.interrupt();
    status = agent.wait_exit(std::chrono::seconds(2));
  }
  ASSERT_TRUE(status) << agent.output();
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(gateway.next_handshake(kAccountPath, std::chrono::milliseconds(0)));
}

// A listener on 127.0.0.1 that accepts TCP connections and never answers them: an opening
// that stalls before the WebSocket upgrade is answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    for (const int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string url(std::string_view path) const { return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // Accepts the next connection and waits until its whole upgrade request has arrived.
  bool next_upgrade_request(std::chrono::milliseconds timeout = testing_support::kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!readable(fd_, deadline)) return false;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    accepted_.push_back(connection);
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!readable(connection, deadline)) return false;
      char buffer[1024];
      const auto n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    return request.starts_with("GET ");
  }

 private:
  static bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> accepted_;
};

// The agent with its account channel on the test gateway and its mcp channel on a silent
// listener, at `millis_per_second` milliseconds per agent second.
struct SilentMcpGateway {
  explicit SilentMcpGateway(long millis_per_second) : agent(environment(millis_per_second)) {}

  TempHome home;
  TestGateway gateway;
  SilentListener silent;
  AgentProcess agent;

 private:
  Environment environment(long millis_per_second) const {
    Environment environment = agent_environment(home, gateway, millis_per_second);
    environment["KAVRO_MCP_WS_URL"] = silent.url(kMcpPath);
    return environment;
  }
};

// The whole opening is bounded (30 agent seconds, 300 ms here): a gateway that accepts the
// connection and never answers the upgrade is a transport failure, and the retries go on.
TEST(Supervision, OpeningThatIsNeverAnsweredIsATransportFailure) {
  SilentMcpGateway setup(10);
  auto& [home, gateway, silent, agent] = setup;
  ASSERT_TRUE(silent.next_upgrade_request()) << agent.output();
  ASSERT_TRUE(agent.wait_stderr("Kavro mcp transport unavailable; retrying.")) << agent.output();
  ASSERT_TRUE(silent.next_upgrade_request()) << agent.output();
  EXPECT_TRUE(agent.wait_stderr("Kavro mcp transport unavailable; retrying.", 2)) << agent.output();
  // The other channel is undisturbed.
  EXPECT_TRUE(gateway.next_connection(kAccountPath)) << agent.output();
}

// An interrupt while an opening hangs ends that opening at once and stops the agent in order.
TEST(Supervision, InterruptDuringAStalledOpeningEndsAtOnce) {
  // One agent second is a minute: the opening's own bound lies far beyond the test's patience.
  SilentMcpGateway setup(60000);
  auto& [home, gateway, silent, agent] = setup;
  const auto account = gateway.next_connection(kAccountPath);
  ASSERT_TRUE(account) << agent.output();
  ASSERT_TRUE(agent.wait_stdout("Kavro account transport connected; account-bound device credentials enforced"))
      << agent.output();
  ASSERT_TRUE(silent.next_upgrade_request()) << agent.output();

  agent.interrupt();
  const auto status = agent.wait_exit();
  ASSERT_TRUE(status) << agent.output();
  EXPECT_TRUE(status->exited) << agent.output();
  EXPECT_EQ(status->code, 0) << agent.output();
  const auto closed = account->wait_closed();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->close_frame);
  EXPECT_FALSE(closed->code.has_value());
  for (const auto& line : agent.stderr_lines())
    EXPECT_EQ(line.find("mcp transport unavailable"), std::string::npos) << line;
}

// One interrupt, sent as soon as the retry line appears, ends the agent: whether it lands
// before or during the wait, it is never lost.
TEST(Supervision, OneInterruptRightAfterTheRetryLineEndsTheAgent) {
  TempHome home;
  TestGateway gateway;
  gateway.answer(kAccountPath, 401);
  gateway.answer(kMcpPath, 401);
  AgentProcess agent(agent_environment(home, gateway, 60000));
  ASSERT_TRUE(agent.wait_stderr("Kavro account authorization rejected (HTTP 401); retrying only that channel."))
      << agent.output();
  agent.interrupt();
  const auto status = agent.wait_exit();
  ASSERT_TRUE(status) << agent.output();
  EXPECT_TRUE(status->exited) << agent.output();
  EXPECT_EQ(status->code, 0) << agent.output();
}

}  // namespace supervision_test
