// The real kavro-service out of file descriptors: accept fails with EMFILE while clients wait
// in the listen backlog. The service must back off instead of retrying at once (which would
// spin a core), go on serving the connections it has, and accept again once some close.
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Linux only: it reads the process's state from /proc and lowers its limit with prlimit().
#if defined(__linux__)
namespace service_test {
namespace accept_backoff_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The real service in a process of its own, so its descriptor limit is its own.
class ServiceProcess {
 public:
  ServiceProcess() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-backoff-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    const auto out = (folder_ / "stdout").string();
    const auto err = (folder_ / "stderr").string();
    const auto database = (folder_ / "kavro.db").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) _exit(126);
      ::execl(KAVRO_SERVICE_PATH, KAVRO_SERVICE_PATH, "--listen", "127.0.0.1", "--port", "0", "--database",
              database.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  pid_t pid() const { return pid_; }
  std::string log() const { return read_file(folder_ / "stderr"); }
  // The port from the banner's first line, "Kavro service listening on http://127.0.0.1:PORT ...".
  unsigned short port() {
    if (port_ == 0) {
      std::smatch match;
      eventually([&] {
        const auto banner = read_file(folder_ / "stdout");
        return std::regex_search(banner, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+) )"));
      });
      if (!match.empty()) port_ = static_cast<unsigned short>(std::stoi(match[1]));
    }
    return port_;
  }
  std::size_t open_descriptors() const {
    const auto folder = "/proc/" + std::to_string(pid_) + "/fd";
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
  }
  // Time the process spent on a core or waiting for one, in seconds: a process that spins is
  // always one or the other, however busy the machine is, while one that sleeps is neither.
  double busy_seconds() const {
    double total = 0;
    const auto tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream in(task.path() / "schedstat");
      long long run = 0, wait = 0;
      if (in >> run >> wait) total += static_cast<double>(run + wait) / 1e9;
    }
    return total;
  }
  // User plus system CPU time from /proc/PID/stat.
  double cpu_seconds() const {
    const auto text = read_file("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// A client connection; reads and writes give up after 20 seconds rather than hang the test.
std::unique_ptr<tcp::socket> connect(asio::io_context& io, unsigned short port) {
  auto socket = std::make_unique<tcp::socket>(io);
  socket->connect({asio::ip::make_address("127.0.0.1"), port});
  timeval limit{20, 0};
  ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return socket;
}

// The status of a GET / over the connection (the start page redirects), or 0 without an answer.
int get(tcp::socket& socket) {
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, "127.0.0.1");
  boost::system::error_code error;
  http::write(socket, request, error);
  if (error) return 0;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, error);
  return error ? 0 : response.result_int();
}

std::optional<long> failed_attempts(const std::string& log) {
  std::smatch match;
  if (!std::regex_search(log, match, std::regex(R"(accepting again after (\d+) failed accepts)"))) {
    return std::nullopt;
  }
  return std::stol(match[1]);
}

TEST(AcceptBackoff, OutOfDescriptorsTheServiceWaitsServesWhatItHasAndRecovers) {
  ServiceProcess service;
  const auto port = service.port();
  ASSERT_NE(port, 0) << service.log();
  asio::io_context io;
  auto kept = connect(io, port);
  ASSERT_EQ(get(*kept), 303) << service.log();

  // Leave the service a few descriptors more than it holds. Its connection cap follows the
  // limit it started with, so it is the accept that fails, as when the database or a log
  // takes the last descriptors.
  const auto holding = service.open_descriptors();
  const rlimit lowered{holding + 3, holding + 3};
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);

  // More clients than it can take: the rest complete their handshake and wait in the backlog.
  std::vector<std::unique_ptr<tcp::socket>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(connect(io, port));
  ASSERT_TRUE(eventually([&] { return service.log().find("Too many open files") != std::string::npos; }))
      << service.log();

  // A rate needs an interval: watch the service for two seconds at EMFILE. Retrying at once
  // keeps it on a core (or queued for one) all that time; backing off, it sleeps.
  const auto began = Clock::now();
  const double busy_before = service.busy_seconds();
  const double cpu_before = service.cpu_seconds();
  while (Clock::now() - began < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double watched = std::chrono::duration<double>(Clock::now() - began).count();
  const double busy = service.busy_seconds() - busy_before;
  const double cpu = service.cpu_seconds() - cpu_before;
  EXPECT_LT(busy, 0.5 * watched) << "on or waiting for a core " << busy << " s of " << watched << " s (CPU " << cpu
                                 << " s): the accept loop spins";
  EXPECT_LT(cpu, 0.5 * watched) << "CPU " << cpu << " s of " << watched << " s";

  EXPECT_EQ(get(*kept), 303) << "a connection it already had is served at EMFILE";

  // Once clients go, descriptors are free again: the backlog drains and a new client is served.
  waiting.clear();
  auto fresh = connect(io, port);
  EXPECT_EQ(get(*fresh), 303) << service.log();
  ASSERT_TRUE(eventually([&] { return failed_attempts(service.log()).has_value(); })) << service.log();
  // Backing off from 10 ms up to a second, a few seconds at EMFILE take a dozen attempts or so;
  // retrying at once takes thousands.
  EXPECT_LT(*failed_attempts(service.log()), 100) << service.log();
}

}  // namespace accept_backoff_test
}  // namespace service_test
#endif
