// What one peer may hold before it authenticates, how long a request may take to arrive, and
// whom the service takes for the peer behind a trusted proxy.
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/read.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <vector>

namespace service_test {
namespace peer_limits_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Sockets = std::vector<std::unique_ptr<tcp::socket>>;

const std::string kGetStart = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// True once the service has closed the connection (a read ends without data); false when
// data came or the 20-second guard ran out.
bool closed_by_service(tcp::socket& socket) {
  char byte = 0;
  boost::system::error_code error;
  const auto size = socket.read_some(asio::buffer(&byte, 1), error);
  return size == 0 && (error == asio::error::eof || error == asio::error::connection_reset);
}

Sockets idle_connections(asio::io_context& io, unsigned short port, const std::string& source, int count) {
  Sockets sockets;
  for (int i = 0; i < count; ++i) sockets.push_back(open_connection(io, port, source));
  return sockets;
}

TEST(UnauthenticatedPerPeer, OnePeerCannotHoldMoreThanItsCapAndAuthenticatedOnesDoNotCount) {
  RunningService svc([](service::Config& config, const std::filesystem::path&) {
    config.limits.max_unauthenticated_per_peer = 4;
    // Idle connections stay for the whole test: the cap, not the deadline, is under test.
    config.limits.header_timeout_seconds = 3600;
  });
  const auto mac = svc.pair("Office Mac");
  // A device's two channels authenticate, and then count only toward the connection cap.
  DeviceClient account(svc.port(), kAccountPath, mac.credential, "127.0.0.2");
  DeviceClient mcp(svc.port(), kMcpPath, mac.credential, "127.0.0.2");
  ASSERT_EQ(account.read(), "ready");
  ASSERT_EQ(mcp.read(), "ready");

  asio::io_context io;
  auto held = idle_connections(io, svc.port(), "127.0.0.2", 4);
  auto over = open_connection(io, svc.port(), "127.0.0.2");
  EXPECT_TRUE(closed_by_service(*over)) << "a fifth unauthenticated connection from one address is closed";
  EXPECT_EQ(send_raw(*held[3], kGetStart).status, 303) << "the fourth was kept: the channels do not count";

  auto other = open_connection(io, svc.port(), "127.0.0.1");
  EXPECT_EQ(send_raw(*other, kGetStart).status, 303) << "another peer is served while the four are held";
  mcp.send("heartbeat");
  EXPECT_EQ(mcp.read(), "pong");

  // A held connection that makes a signed-in request counts no more either.
  const auto signed_in = send_raw(*held[0], "GET /api/account/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                                svc.service().admin_token() + "\r\n\r\n");
  EXPECT_EQ(signed_in.status, 200) << signed_in.describe();
  auto fourth = open_connection(io, svc.port(), "127.0.0.2");
  EXPECT_EQ(send_raw(*fourth, kGetStart).status, 303) << "the signed-in connection left room for another";
  auto over_again = open_connection(io, svc.port(), "127.0.0.2");
  EXPECT_TRUE(closed_by_service(*over_again));
}

TEST(RequestDeadlines, IdleConnectionsAndSlowBodiesAreClosed) {
  RunningService svc([](service::Config& config, const std::filesystem::path&) {
    config.limits.header_timeout_seconds = 1;
    config.limits.body_timeout_seconds = 1;
  });
  asio::io_context io;
  auto idle = open_connection(io, svc.port());
  EXPECT_TRUE(closed_by_service(*idle)) << "no header within the deadline";

  auto partial = open_connection(io, svc.port());
  asio::write(*partial, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  EXPECT_TRUE(closed_by_service(*partial)) << "half a header within the deadline";

  auto slow = open_connection(io, svc.port());
  asio::write(*slow, asio::buffer(std::string("POST /api/desktop/pair/start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{")));
  EXPECT_TRUE(closed_by_service(*slow)) << "a body that does not arrive within its deadline";

  // A connection that keeps asking is served request after request.
  auto busy = open_connection(io, svc.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send_raw(*busy, kGetStart).status, 303);
}

// --- Behind a trusted proxy -------------------------------------------------------------------

HttpReply pair_start_from(unsigned short port, const std::string& source, const std::string& forwarded_for) {
  asio::io_context io;
  auto socket = open_connection(io, port, source);
  const std::string body = R"({"name":"Mac","os":"macos"})";
  std::string head = "POST /api/desktop/pair/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!forwarded_for.empty()) head += "X-Forwarded-For: " + forwarded_for + "\r\n";
  return send_raw(*socket, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(TrustedProxy, OnlyItsForwardedAddressIsThePeer) {
  RunningService svc(
      [](service::Config& config, const std::filesystem::path&) { config.trusted_proxies = {"127.0.0.1"}; });
  // pair/start allows one address a burst of 10.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(pair_start_from(svc.port(), "127.0.0.1", "198.51.100.1, 203.0.113.7").status, 200) << i;
  }
  EXPECT_EQ(pair_start_from(svc.port(), "127.0.0.1", "203.0.113.7").status, 429) << "the forwarded client is counted";
  EXPECT_EQ(pair_start_from(svc.port(), "127.0.0.1", "203.0.113.7, 198.51.100.1").status, 200)
      << "only the last entry, the one the proxy added, names the client";
  EXPECT_EQ(pair_start_from(svc.port(), "127.0.0.1", "2001:db8::7").status, 200);

  // From any other address the header is the caller's own word and is ignored.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(pair_start_from(svc.port(), "127.0.0.2", "192.0.2." + std::to_string(i)).status, 200) << i;
  }
  EXPECT_EQ(pair_start_from(svc.port(), "127.0.0.2", "192.0.2.99").status, 429);
}

TEST(TrustedProxy, WithoutTheOptionXForwardedForIsIgnored) {
  RunningService svc;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(pair_start_from(svc.port(), "127.0.0.1", "192.0.2." + std::to_string(i)).status, 200) << i;
  }
  EXPECT_EQ(pair_start_from(svc.port(), "127.0.0.1", "192.0.2.99").status, 429);
}

// --- The real service under a low open-file limit ---------------------------------------------

#if defined(__linux__)
std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// kavro-service in a process of its own, started with soft and hard open-file limits of
// `descriptors`, so it cannot raise them.
class LimitedService {
 public:
  explicit LimitedService(rlim_t descriptors) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-peers-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    const auto out = (folder_ / "stdout").string();
    const auto err = (folder_ / "stderr").string();
    const auto database = (folder_ / "kavro.db").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const rlimit limit{descriptors, descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) _exit(126);
      ::execl(KAVRO_SERVICE_PATH, KAVRO_SERVICE_PATH, "--listen", "127.0.0.1", "--port", "0", "--database",
              database.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~LimitedService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string log() const { return file_text(folder_ / "stderr"); }
  unsigned short port() const {
    std::smatch match;
    std::string banner;
    eventually([&] {
      banner = file_text(folder_ / "stdout");
      return std::regex_search(banner, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+) )"));
    });
    return match.empty() ? 0 : static_cast<unsigned short>(std::stoi(match[1]));
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

TEST(UnauthenticatedPerPeer, UnderALowOpenFileLimitAFloodFromOnePeerLeavesRoomForAnother) {
  // 160 descriptors: a connection cap of 128, of which one peer may hold 64 unauthenticated.
  LimitedService service(160);
  const auto port = service.port();
  ASSERT_NE(port, 0) << service.log();
  asio::io_context io;
  // Three times the connection cap, idle, from one address; all held open by this test.
  const auto flood = idle_connections(io, port, "127.0.0.2", 384);

  // Answered at all while the flood is held: the read's 20-second guard turns a wait behind
  // the flood into a failure.
  auto other = open_connection(io, port, "127.0.0.1");
  const auto reply = send_raw(*other, kGetStart);
  EXPECT_EQ(reply.status, 303) << service.log().substr(0, 2000);
  EXPECT_NE(service.log().find("peer 127.0.0.2 holds 64 connections"), std::string::npos) << service.log();
}
#endif

}  // namespace peer_limits_test
}  // namespace service_test
