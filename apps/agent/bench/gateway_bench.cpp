// One request through the running agent next to the same file work done directly plus one
// WebSocket round trip on the same loopback stack (a message of the request's size there, one of
// the answer's size back): the ratio of the two is the agent's overhead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/agent_process.hpp"
#include "support/temp_home.hpp"
#include "support/test_gateway.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using testing_support::fs_request;

// A minimal synchronous gateway run by the benchmark thread itself, so that a request costs
// the same thread hand-offs as the echo below: the agent on the other end of one socket.
class DirectGateway {
 public:
  DirectGateway() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    const std::string base = "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    auto environment = testing_support::agent_environment(home_, unused_, 1000);
    environment["KAVRO_WS_URL"] = base + std::string(testing_support::kAccountPath);
    environment["KAVRO_MCP_WS_URL"] = base + std::string(testing_support::kMcpPath);
    home_.write("four.txt", std::string(4096, 'a'));
    home_.write("sixtyfour.txt", std::string(65536, 'b'));
    for (int i = 0; i < 200; ++i) home_.write("two-hundred/entry-" + std::to_string(1000 + i) + ".txt", "c");
    // KAVRO_BENCH_AGENT runs another executable in the agent's place, such as a script that
    // starts the agent under a profiler.
    const char* executable = std::getenv("KAVRO_BENCH_AGENT");
    agent_ = executable != nullptr ? std::make_unique<testing_support::AgentProcess>(environment, executable)
                                   : std::make_unique<testing_support::AgentProcess>(environment);
    for (int accepted = 0; accepted < 2; ++accepted) {
      tcp::socket socket(context_);
      acceptor_.accept(socket);
      boost::beast::flat_buffer buffer;
      boost::beast::http::request<boost::beast::http::string_body> request;
      boost::beast::http::read(socket, buffer, request);
      auto stream = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
      stream->next_layer().set_option(tcp::no_delay(true));
      stream->read_message_max(4 * 1024 * 1024);
      stream->accept(request);
      if (request.target() == testing_support::kMcpPath) {
        mcp_ = std::move(stream);
      } else {
        account_ = std::move(stream);
      }
    }
    // The account channel only sends heartbeats; drain them.
    drain_ = std::thread([this] {
      boost::beast::flat_buffer buffer;
      boost::system::error_code error;
      while (!error) {
        buffer.clear();
        account_->read(buffer, error);
      }
    });
  }
  ~DirectGateway() {
    agent_->interrupt();
    agent_->wait_exit();
    drain_.join();
  }

  const std::filesystem::path& home() const { return home_.path(); }

  // Sends the request and reads until its result (heartbeats are skipped).
  bool request(const nlohmann::json& request) {
    const std::string text = request.dump();
    mcp_->text(true);
    mcp_->write(asio::buffer(text));
    boost::beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      mcp_->read(buffer);
      const auto data = buffer.cdata();
      const std::string_view answer(static_cast<const char*>(data.data()), data.size());
      if (answer != "heartbeat") return answer.find(R"("ok":true)") != std::string_view::npos;
    }
  }

 private:
  testing_support::TempHome home_;
  testing_support::TestGateway unused_;  // only for the environment's defaults
  asio::io_context context_;
  tcp::acceptor acceptor_{context_};
  std::unique_ptr<testing_support::AgentProcess> agent_;
  std::unique_ptr<websocket::stream<tcp::socket>> account_;
  std::unique_ptr<websocket::stream<tcp::socket>> mcp_;
  std::thread drain_;
};

DirectGateway& gateway() {
  static DirectGateway instance;
  return instance;
}

// A WebSocket server on 127.0.0.1 and one client connected to it. The server answers each
// message with one of the size its first bytes name (see `message`).
class Echo {
 public:
  Echo() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    server_ = std::thread([this] {
      websocket::stream<tcp::socket> socket(context_);
      acceptor_.accept(socket.next_layer());
      socket.next_layer().set_option(tcp::no_delay(true));
      socket.accept();
      boost::beast::flat_buffer buffer;
      boost::system::error_code error;
      std::string answer;
      for (;;) {
        buffer.clear();
        socket.read(buffer, error);
        if (error) return;
        const auto data = buffer.cdata();
        const char* text = static_cast<const char*>(data.data());
        std::size_t answer_bytes = 0;
        std::from_chars(text, text + data.size(), answer_bytes);
        if (answer.size() != answer_bytes) answer.assign(answer_bytes, 'x');
        socket.text(true);
        socket.write(asio::buffer(answer), error);
        if (error) return;
      }
    });
    client_.next_layer().connect(acceptor_.local_endpoint());
    client_.next_layer().set_option(tcp::no_delay(true));
    client_.handshake("127.0.0.1", "/");
  }
  ~Echo() {
    boost::system::error_code ignored;
    client_.close(websocket::close_code::normal, ignored);
    server_.join();
  }

  // A message as large as `request`'s text, which asks for an answer of `answer_bytes`.
  static std::string message(const nlohmann::json& request, std::size_t answer_bytes) {
    std::string text = std::to_string(answer_bytes) + ' ';
    text.resize(std::max(text.size(), request.dump().size()), 'x');
    return text;
  }

  std::size_t round_trip(const std::string& text) {
    client_.text(true);
    client_.write(asio::buffer(text));
    boost::beast::flat_buffer buffer;
    client_.read(buffer);
    return buffer.size();
  }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_{context_};
  websocket::stream<tcp::socket> client_{context_};
  std::thread server_;
};

Echo& echo() {
  static Echo instance;
  return instance;
}

// A request the agent answers without touching a file: an operation it does not know.
void BM_AgentEmpty(benchmark::State& state) {
  auto& agent = gateway();
  for (auto _ : state) {
    if (agent.request(fs_request("none", {{"path", "~"}}))) {
      state.SkipWithError("unexpected success");
      break;
    }
  }
}

void BM_DirectEmpty(benchmark::State& state) {
  gateway();
  const std::string message = Echo::message(fs_request("none", {{"path", "~"}}), 100);
  for (auto _ : state) benchmark::DoNotOptimize(echo().round_trip(message));
}

void through_agent(benchmark::State& state, const char* mode, const char* path) {
  auto& agent = gateway();
  for (auto _ : state) {
    if (!agent.request(fs_request(mode, {{"path", path}}))) {
      state.SkipWithError("request failed");
      break;
    }
  }
}

// Reads the whole file the way the agent must (open, read, close) and exchanges a request and
// a text of the size of the agent's answer.
void directly(benchmark::State& state, const char* name, std::size_t answer_bytes) {
  const auto file = gateway().home() / name;
  const std::string answer = Echo::message(fs_request("read", {{"path", "~/" + std::string(name)}}), answer_bytes);
  std::string content(70000, '\0');
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const auto n = ::read(fd, content.data(), content.size());
    ::close(fd);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(echo().round_trip(answer));
  }
}

void stat_directly(benchmark::State& state) {
  const auto file = gateway().home() / "four.txt";
  const std::string answer = Echo::message(fs_request("stat", {{"path", "~/four.txt"}}), 200);
  for (auto _ : state) {
    struct stat info {};
    benchmark::DoNotOptimize(::lstat(file.c_str(), &info));
    benchmark::DoNotOptimize(echo().round_trip(answer));
  }
}

// Lists the folder the way the agent must (each entry's type and size) and exchanges a request
// and a text of the size of the agent's answer.
void list_directly(benchmark::State& state) {
  const auto folder = gateway().home() / "two-hundred";
  const std::string answer = Echo::message(fs_request("list", {{"path", "~/two-hundred"}}), 200 * 52);
  for (auto _ : state) {
    DIR* listing = ::opendir(folder.c_str());
    std::size_t sizes = 0;
    while (const dirent* entry = ::readdir(listing)) {
      struct stat info {};
      if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) sizes += info.st_size;
    }
    ::closedir(listing);
    benchmark::DoNotOptimize(sizes);
    benchmark::DoNotOptimize(echo().round_trip(answer));
  }
}

// Writes 4 KiB the way the agent must (a new file beside the target, synchronised to storage,
// renamed over it) and exchanges a request carrying the content and a short answer.
void write_directly(benchmark::State& state) {
  const auto target = gateway().home() / "direct-written.txt";
  const auto temporary = gateway().home() / ".direct-written.txt.tmp";
  const std::string content(4096, 'w');
  const std::string answer =
      Echo::message(fs_request("write", {{"path", "~/agent-written.txt"}, {"content", content}}), 100);
  for (auto _ : state) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, content.data(), content.size()));
    benchmark::DoNotOptimize(::fsync(fd));
    benchmark::DoNotOptimize(::rename(temporary.c_str(), target.c_str()));
    ::close(fd);
    benchmark::DoNotOptimize(echo().round_trip(answer));
  }
}

void BM_AgentList200(benchmark::State& state) { through_agent(state, "list", "~/two-hundred"); }
void BM_DirectList200(benchmark::State& state) { list_directly(state); }

void BM_AgentWrite4KiB(benchmark::State& state) {
  auto& agent = gateway();
  const std::string content(4096, 'w');
  for (auto _ : state) {
    if (!agent.request(fs_request("write", {{"path", "~/agent-written.txt"}, {"content", content}}))) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
void BM_DirectWrite4KiB(benchmark::State& state) { write_directly(state); }

void BM_AgentRead4KiB(benchmark::State& state) { through_agent(state, "read", "~/four.txt"); }
void BM_DirectRead4KiB(benchmark::State& state) { directly(state, "four.txt", 4096 + 120); }
void BM_AgentRead64KiB(benchmark::State& state) { through_agent(state, "read", "~/sixtyfour.txt"); }
void BM_DirectRead64KiB(benchmark::State& state) { directly(state, "sixtyfour.txt", 65536 + 120); }
void BM_AgentStat(benchmark::State& state) { through_agent(state, "stat", "~/four.txt"); }
void BM_DirectStat(benchmark::State& state) { stat_directly(state); }

// KAVRO_BENCH_ITERATIONS fixes the number of requests (count_syscalls.sh divides by it); the
// installed Google Benchmark (1.7) has no `--benchmark_min_time=<N>x`.
void setup(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMicrosecond);
  if (const char* iterations = std::getenv("KAVRO_BENCH_ITERATIONS")) {
    bench->Iterations(std::stoll(iterations));
  }
}

BENCHMARK(BM_AgentEmpty)->Apply(setup);
BENCHMARK(BM_DirectEmpty)->Apply(setup);
BENCHMARK(BM_AgentRead4KiB)->Apply(setup);
BENCHMARK(BM_DirectRead4KiB)->Apply(setup);
BENCHMARK(BM_AgentRead64KiB)->Apply(setup);
BENCHMARK(BM_DirectRead64KiB)->Apply(setup);
BENCHMARK(BM_AgentStat)->Apply(setup);
BENCHMARK(BM_DirectStat)->Apply(setup);
BENCHMARK(BM_AgentList200)->Apply(setup);
BENCHMARK(BM_DirectList200)->Apply(setup);
BENCHMARK(BM_AgentWrite4KiB)->Apply(setup);
BENCHMARK(BM_DirectWrite4KiB)->Apply(setup);

}  // namespace

BENCHMARK_MAIN();
