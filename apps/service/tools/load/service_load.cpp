// kavro-service-load: starts a kavro-service of its own on 127.0.0.1, pairs N simulated
// devices, holds both channels of each with heartbeats, and sends "stat" operations to random
// online devices through the operations route while measuring the service.
//
//   kavro-service-load --service build/apps/service/kavro-service --devices 5000 --seconds 60
//
// With --instances N (and --database postgresql://... that they share) it starts N instances:
// device i connects to instance i mod N, and the operations go half to the instance that holds
// the device and half to the next one, which must forward them; each half is reported apart.
//
// Bounded: at most 10,000 devices and 600 seconds of load, loopback addresses only, and a
// watchdog that ends the run (and the service) if setup takes longer than fifteen minutes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <kavro/channels.hpp>
#include <kavro/heartbeat.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
// Makes each awaited operation return its error code in a tuple instead of throwing, so failures
// below are counted rather than ending the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr int kMaxDevices = 10000;
constexpr int kMaxSeconds = 600;
constexpr auto kSetupLimit = std::chrono::minutes(15);
// Number of pairing and connecting coroutines run side by side; worker w handles devices w, w+128,
// w+256 and so on.
constexpr int kParallelSetup = 128;
constexpr int kMaxInstances = 4;

struct Options {
  std::string service;
  int devices = 5000;
  int seconds = 60;
  int requesters = 4;
  // Defaults to the library's heartbeat period in whole seconds.
  int heartbeat_seconds = static_cast<int>(kavro::heartbeat_period.count());
  int instances = 1;
  std::string database;  // a libpq URI the instances share; empty: a SQLite file of the run's
};

// Accepts only a whole decimal int within [min, max]: "12x", an empty string and out-of-range
// values fail and leave out unchanged.
bool parse_int(const char* text, int min, int max, int& out) {
  const std::string_view view(text);
  int value = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size() || value < min || value > max) return false;
  out = value;
  return true;
}

// Flags are read in pairs; a flag with no value or an unknown flag prints the usage and gives
// nullopt, which main turns into exit code 2.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
#ifdef KAVRO_SERVICE_PATH
  options.service = KAVRO_SERVICE_PATH;
#endif
  // Every option takes a value: step over both.
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = value != nullptr;
    if (flag == "--service" && value) {
      options.service = value;
    } else if (flag == "--devices" && value) {
      ok = parse_int(value, 1, kMaxDevices, options.devices);
    } else if (flag == "--seconds" && value) {
      ok = parse_int(value, 1, kMaxSeconds, options.seconds);
    } else if (flag == "--requesters" && value) {
      ok = parse_int(value, 1, 64, options.requesters);
    } else if (flag == "--heartbeat" && value) {
      ok = parse_int(value, 1, 60, options.heartbeat_seconds);
    } else if (flag == "--instances" && value) {
      ok = parse_int(value, 1, kMaxInstances, options.instances);
    } else if (flag == "--database" && value) {
      options.database = value;
      // Only PostgreSQL URIs are accepted; anything else is a usage error.
      ok = options.database.starts_with("postgresql://") || options.database.starts_with("postgres://");
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << "usage: kavro-service-load [--service PATH] [--devices 1.." << kMaxDevices << "] [--seconds 1.."
                << kMaxSeconds << "] [--requesters 1..64] [--heartbeat 1..60] [--instances 1.." << kMaxInstances
                << "] [--database postgresql://...]\n";
      return std::nullopt;
    }
  }
  if (options.service.empty()) {
    std::cerr << "kavro-service-load: give --service PATH\n";
    return std::nullopt;
  }
  // With one instance an empty database means a file in the run's folder; several instances are
  // refused without a shared URI.
  if (options.instances > 1 && options.database.empty()) {
    std::cerr << "kavro-service-load: several instances share one PostgreSQL database: give --database "
                 "postgresql://...\n";
    return std::nullopt;
  }
  return options;
}

// The source address of device i: each device is a peer of its own, as on the internet, so
// the per-address pairing limit counts each once.
asio::ip::address_v4 source_address(int i) {
  return asio::ip::make_address_v4(0x7f010000u + static_cast<unsigned>(i / 250) * 256u +
                                   static_cast<unsigned>(i % 250) + 1u);
}

// ---- the service process ----------------------------------------------------------------

struct ServiceProcess {
  pid_t pid = -1;
  // Stays 0 when the banner was not read or not parsed.
  unsigned short port = 0;
  std::string admin_token;
};

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Forks one instance with standard output on a pipe, standard error in service-N.log and its own
// admin-token-N file, on the shared URI or else a database file in the folder; the first banner
// line yields the port.
std::optional<ServiceProcess> start_service(const std::string& binary, const std::filesystem::path& folder,
                                           const std::string& shared_database, int instance) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const auto suffix = "-" + std::to_string(instance);
  const auto log = (folder / ("service" + suffix + ".log")).string();
  const auto database = shared_database.empty() ? (folder / "kavro.db").string() : shared_database;
  const auto token_file = (folder / ("admin-token" + suffix)).string();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::close(out[0]);
    ::close(out[1]);
    // The tool's own setup connections (one per worker) all come from 127.0.0.1 and open before
    // their first request authenticates them: more than the per-peer default allows.
    ::execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1", "--port", "0", "--database", database.c_str(),
            "--admin-token-file", token_file.c_str(), "--max-unauthenticated-per-peer", "1024",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  // The first line names the origin: "Kavro service listening on http://127.0.0.1:PORT for ...".
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const auto at = line.find("http://127.0.0.1:");
  ServiceProcess service;
  service.pid = pid;
  int port = 0;
  if (at == std::string::npos) return service;
  const auto digits = line.substr(at + 17, line.find(' ', at) - at - 17);
  // A failed parse still answers the process, with port 0, so the caller can stop it.
  if (!parse_int(digits.c_str(), 1, 65535, port)) return service;
  service.port = static_cast<unsigned short>(port);
  // Read only after the first line has arrived; an empty token makes main treat the start as
  // failed.
  service.admin_token = read_file(token_file);
  return service;
}

// SIGINT then a blocking wait; pid -1 afterwards makes a second call harmless.
void stop_service(ServiceProcess& service) {
  if (service.pid <= 0) return;
  ::kill(service.pid, SIGINT);
  int status = 0;
  ::waitpid(service.pid, &status, 0);
  service.pid = -1;
}

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
};

// Parses /proc/PID/smaps_rollup; atol skips the padding after the four-character "Rss:" or "Pss:"
// and stops at " kB", so "Rss:    12345 kB" gives 12345. An unreadable file leaves both at 0.
Memory memory_of(pid_t pid) {
  Memory memory;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  // "Rss:    12345 kB" lines after a heading line that names the address range.
  std::string line;
  while (std::getline(in, line)) {
    const auto value = [&] { return std::atol(line.c_str() + 4); };
    if (line.starts_with("Rss:")) memory.rss_kib = value();
    if (line.starts_with("Pss:")) memory.pss_kib = value();
  }
  return memory;
}

// User plus system CPU seconds of a process.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself contain spaces or ')', so parsing starts after the last ')'
  // and the space after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields after the name start at "state" (3rd); utime and stime are the 14th and 15th.
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // fields[0] is field 3, so fields[11] and fields[12] are fields 14 and 15, in clock ticks; e.g.
  // 250 + 50 ticks at 100 per second is 3 s.
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Sums seconds and microseconds separately from getrusage to give this tool's user plus system CPU
// time.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- simulated devices ------------------------------------------------------------------

struct Device {
  int index = 0;
  std::string credential;
  std::string id;
  // Set while a channel's read loop runs and cleared when it ends; requesters only pick devices
  // whose MCP channel is open.
  bool account_open = false;
  bool mcp_open = false;
};

struct Run {
  // Concurrency hint 1: all coroutines run on the one thread calling run(), so the counters and
  // vectors here change without locks.
  asio::io_context io{1};
  Options options;
  std::vector<unsigned short> ports;  // one per instance
  std::vector<std::string> admin_tokens;
  std::vector<Device> devices;
  int paired = 0;
  int pair_failures = 0;
  int connected_channels = 0;
  int channel_failures = 0;
  int channels_lost = 0;
  // Set once the report is printed, so channels closed by the final stop are not counted as lost.
  bool stopping = false;
  std::vector<double> round_trips_ms;            // through the instance that holds the device
  std::vector<double> forwarded_round_trips_ms;  // through another instance
  // Status 0 counts transport failures: no connection or no response.
  std::map<int, int> failures_by_status;

  // The instance that holds device i's channels.
  int home(int device) const { return device % static_cast<int>(ports.size()); }
};

// Opens an IPv4 socket, optionally binds it to a device address with an ephemeral port, and
// connects to the chosen instance; any failure gives nullopt. Disabling Nagle's algorithm keeps
// small requests from being held back, which would distort round-trip times.
asio::awaitable<std::optional<tcp::socket>> connect_from(Run& run, std::optional<asio::ip::address_v4> source,
                                                         int instance) {
  tcp::socket socket(run.io);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) co_return std::nullopt;
  if (source) socket.bind({*source, 0}, ec);
  if (ec) co_return std::nullopt;
  auto [error] = co_await socket.async_connect(
      {asio::ip::make_address_v4("127.0.0.1"), run.ports[static_cast<std::size_t>(instance)]}, use_tuple);
  if (error) co_return std::nullopt;
  socket.set_option(tcp::no_delay(true));
  co_return std::move(socket);
}

asio::awaitable<std::optional<http::response<http::string_body>>> exchange(beast::tcp_stream& stream,
                                                                           http::request<http::string_body>& request) {
  request.prepare_payload();
  // One 60-second deadline covers the write and the read; clearing it afterwards keeps a
  // kept-alive stream from timing out while idle between requests.
  stream.expires_after(std::chrono::seconds(60));
  auto [write_error, written] = co_await http::async_write(stream, request, use_tuple);
  if (write_error) co_return std::nullopt;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [read_error, read] = co_await http::async_read(stream, buffer, response, use_tuple);
  stream.expires_never();
  if (read_error) co_return std::nullopt;
  co_return response;
}

// Builds a keep-alive JSON POST for the given instance's port; admin adds that instance's own
// token.
http::request<http::string_body> post(const Run& run, const std::string& target, const json& body, bool admin,
                                      int instance) {
  const auto at = static_cast<std::size_t>(instance);
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(run.ports[at]));
  request.set(http::field::content_type, "application/json");
  if (admin) request.set(http::field::authorization, "Bearer " + run.admin_tokens[at]);
  request.keep_alive(true);
  request.body() = body.dump();
  return request;
}

// Pairs devices first..end step `step` (one worker of several): start from the device's own
// address, approve as the account over one kept-alive connection.
asio::awaitable<void> pair_devices(Run& run, int first, int step) {
  // One admin connection per instance for this worker, opened on first use and reused for every
  // approval.
  std::vector<std::optional<beast::tcp_stream>> admins(run.ports.size());
  for (int i = first; i < static_cast<int>(run.devices.size()); i += step) {
    auto& device = run.devices[static_cast<std::size_t>(i)];
    const int instance = run.home(i);
    auto& admin = admins[static_cast<std::size_t>(instance)];
    if (!admin) {
      auto admin_socket = co_await connect_from(run, std::nullopt, instance);
      if (!admin_socket) {
        ++run.pair_failures;
        continue;
      }
      admin.emplace(std::move(*admin_socket));
    }
    auto socket = co_await connect_from(run, source_address(i), instance);
    if (!socket) {
      ++run.pair_failures;
      continue;
    }
    beast::tcp_stream stream(std::move(*socket));
    auto start_request =
        post(run, "/api/desktop/pair/start", {{"name", "Load device " + std::to_string(i)}, {"os", "linux"}}, false,
             instance);
    // This connection carries only the start request, so the request asks for it to be closed.
    start_request.keep_alive(false);
    const auto started = co_await exchange(stream, start_request);
    if (!started || started->result() != http::status::ok) {
      ++run.pair_failures;
      continue;
    }
    const auto body = json::parse(started->body(), nullptr, false);
    device.credential = body.value("credential", "");
    auto approve =
        post(run, "/api/account/pairings/" + body.value("userCode", "") + "/approve", json::object(), true, instance);
    const auto approved = co_await exchange(*admin, approve);
    if (!approved || approved->result() != http::status::ok) {
      ++run.pair_failures;
      continue;
    }
    // The id is set only after approval succeeds; devices that failed earlier keep an empty id,
    // and connect_devices skips them.
    device.id = json::parse(approved->body(), nullptr, false).value("deviceId", "");
    ++run.paired;
  }
}

// One channel of one device: answers every "fs_request" with an "fs_result" and sends a
// heartbeat every few seconds, until the run stops.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(Run& run, Device& device, bool mcp, tcp::socket socket)
      : run_(run), device_(device), mcp_(mcp), ws_(std::move(socket)), heartbeat_(run.io) {}

  // Upgrades to WebSocket on the account or MCP path of the device's home instance with its
  // credential as bearer; true when the handshake succeeded.
  asio::awaitable<bool> open() {
    const auto credential = device_.credential;
    ws_.set_option(websocket::stream_base::decorator([credential](websocket::request_type& request) {
      request.set(http::field::authorization, "Bearer " + credential);
    }));
    const auto path = mcp_ ? kavro::mcp_channel_path : kavro::account_channel_path;
    const auto port = run_.ports[static_cast<std::size_t>(run_.home(device_.index))];
    auto [error] = co_await ws_.async_handshake("127.0.0.1:" + std::to_string(port), path, use_tuple);
    co_return !error;
  }

  // Marks the channel open before spawning its loops; each loop holds a shared_ptr to it. The
  // first heartbeat waits a random 0..period, e.g. 0..5000 ms for 5 seconds, so thousands of
  // channels do not beat in step.
  void start(std::mt19937& random) {
    auto self = shared_from_this();
    (mcp_ ? device_.mcp_open : device_.account_open) = true;
    const auto first =
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, run_.options.heartbeat_seconds * 1000)(random));
    asio::co_spawn(run_.io, read_loop(self), asio::detached);
    asio::co_spawn(run_.io, heartbeat_loop(self, first), asio::detached);
  }

  // Cancelling the timer ends heartbeat_loop, and cancelling the socket fails the pending read,
  // which ends read_loop and clears the open flag.
  void stop() {
    heartbeat_.cancel();
    beast::get_lowest_layer(ws_).cancel();
  }

 private:
  // A write loop is started only when none runs, so at most one async_write is in flight on the
  // stream at a time.
  void send(std::string text) {
    outbox_.push_back(std::move(text));
    if (!writing_) asio::co_spawn(run_.io, write_loop(shared_from_this()), asio::detached);
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Channel> /*keeps this alive*/) {
    writing_ = true;
    while (!outbox_.empty()) {
      const std::string text = std::move(outbox_.front());
      outbox_.pop_front();
      ws_.text(true);
      auto [error, size] = co_await ws_.async_write(asio::buffer(text), use_tuple);
      // On a write error the loop stops with the rest of the queue unsent; writing_ is cleared so
      // a later send() starts a new loop.
      if (error) break;
    }
    writing_ = false;
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Channel> /*keeps this alive*/) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [error, size] = co_await ws_.async_read(buffer, use_tuple);
      if (error) break;
      const auto text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // Only the MCP channel answers requests; "ready" and pong frames, and every frame on the
      // account channel, are ignored.
      if (!mcp_ || text == kavro::ready_word || text == kavro::pong_word) continue;
      const auto request = json::parse(text, nullptr, false);
      if (!request.is_object() || request.value("type", "") != kavro::request_type) continue;
      // Every request gets success and a fixed stat result echoing the request's id and path.
      const json result{
          {"type", kavro::result_type},
          {"id", request.value("id", "")},
          {"ok", true},
          {"data", {{"exists", true}, {"isDirectory", false}, {"path", request.value("path", "")}, {"size", 5}}}};
      send(result.dump());
    }
    (mcp_ ? device_.mcp_open : device_.account_open) = false;
    // Ends the heartbeat loop now rather than at its next tick.
    heartbeat_.cancel();
    // A channel ending before stopping is set counts as lost, which fails the run.
    if (!run_.stopping) ++run_.channels_lost;
  }

  asio::awaitable<void> heartbeat_loop(std::shared_ptr<Channel> /*keeps this alive*/, std::chrono::milliseconds first) {
    heartbeat_.expires_after(first);
    for (;;) {
      auto [error] = co_await heartbeat_.async_wait(use_tuple);
      // Stops on cancellation, at the end of the run, or once the read loop has marked the channel
      // closed.
      if (error || run_.stopping || !(mcp_ ? device_.mcp_open : device_.account_open)) co_return;
      send(std::string(mcp_ ? kavro::mcp_heartbeat : kavro::account_heartbeat));
      heartbeat_.expires_after(std::chrono::seconds(run_.options.heartbeat_seconds));
    }
  }

  Run& run_;
  Device& device_;
  bool mcp_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer heartbeat_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
};

// For each paired device of this worker, opens the account channel then the MCP channel from the
// device's address to its home instance; each failed connect or handshake counts one channel
// failure. The per-worker random generator only spreads the first heartbeats.
asio::awaitable<void> connect_devices(Run& run, int first, int step, std::vector<std::shared_ptr<Channel>>& channels) {
  std::mt19937 random(static_cast<unsigned>(first) + 17u);
  for (int i = first; i < static_cast<int>(run.devices.size()); i += step) {
    auto& device = run.devices[static_cast<std::size_t>(i)];
    if (device.id.empty()) continue;
    for (const bool mcp : {false, true}) {
      auto socket = co_await connect_from(run, source_address(i), run.home(i));
      if (!socket) {
        ++run.channel_failures;
        continue;
      }
      auto channel = std::make_shared<Channel>(run, device, mcp, std::move(*socket));
      if (!co_await channel->open()) {
        ++run.channel_failures;
        continue;
      }
      channel->start(random);
      // The vector keeps every channel so session can stop them all at the end.
      channels.push_back(channel);
      ++run.connected_channels;
    }
  }
}

// Sends "stat" operations to random online devices, one at a time over one kept-alive
// connection to each instance, until the deadline: to the instance that holds the device, or
// (`forwarded`, with several instances) to the next one.
asio::awaitable<void> request_operations(Run& run, Clock::time_point deadline, unsigned seed, bool forwarded) {
  std::mt19937 random(seed);
  // Uniform over all devices; offline picks are skipped and drawn again.
  std::uniform_int_distribution<std::size_t> pick(0, run.devices.size() - 1);
  std::vector<std::optional<beast::tcp_stream>> streams(run.ports.size());
  auto& times = forwarded ? run.forwarded_round_trips_ms : run.round_trips_ms;
  while (Clock::now() < deadline) {
    const auto& device = run.devices[pick(random)];
    if (!device.mcp_open) continue;
    // Example with three instances: device 5 lives on 5 % 3 = 2, so its forwarded request goes to
    // (2 + 1) % 3 = 0.
    const int instance = (run.home(device.index) + (forwarded ? 1 : 0)) % static_cast<int>(run.ports.size());
    auto& stream = streams[static_cast<std::size_t>(instance)];
    if (!stream) {
      auto socket = co_await connect_from(run, std::nullopt, instance);
      if (!socket) {
        ++run.failures_by_status[0];
        continue;
      }
      stream.emplace(std::move(*socket));
    }
    auto request =
        post(run, "/api/devices/" + device.id + "/fs", {{"mode", "stat"}, {"path", "~/notes.txt"}}, true, instance);
    const auto began = Clock::now();
    const auto response = co_await exchange(*stream, request);
    const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (!response) {
      ++run.failures_by_status[0];
      // A transport failure drops the stream so the next request to that instance reconnects; a
      // non-200 response keeps the connection.
      stream.reset();
      continue;
    }
    if (response->result() != http::status::ok) {
      ++run.failures_by_status[response->result_int()];
      continue;
    }
    // Only successful round trips are timed; failed ones count only in failures_by_status.
    times.push_back(elapsed);
  }
}

// Suspends the calling coroutine without blocking the single I/O thread; the timer's result is
// ignored.
asio::awaitable<void> wait_for(Run& run, std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(run.io);
  timer.expires_after(duration);
  co_await timer.async_wait(use_tuple);
}

// Takes the vector by value so sorting leaves the samples untouched; 101 samples at 0.99 give
// 99.5, truncated to index 99, the 100th smallest, 1.0 gives the maximum, and no samples give 0.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Runs the whole session on the I/O thread and prints the report; false when devices could
// not be paired or connected, or an operation failed.
asio::awaitable<bool> session(Run& run, const std::vector<pid_t>& service_pids) {
  const auto memory_of_each = [&] {
    std::vector<Memory> each;
    for (const auto pid : service_pids) each.push_back(memory_of(pid));
    return each;
  };
  const auto cpu_seconds_of_all = [&] {
    double seconds = 0;
    for (const auto pid : service_pids) seconds += cpu_seconds_of(pid);
    return seconds;
  };
  const auto setup_began = Clock::now();
  {
    int finished = 0;
    for (int w = 0; w < kParallelSetup; ++w) {
      // A worker counts as finished whether it returned or threw; polling every 20 ms waits for
      // all kParallelSetup of them without blocking the thread they run on.
      asio::co_spawn(run.io, pair_devices(run, w, kParallelSetup), [&](std::exception_ptr) { ++finished; });
    }
    while (finished < kParallelSetup) co_await wait_for(run, std::chrono::milliseconds(20));
  }
  const double pair_seconds = std::chrono::duration<double>(Clock::now() - setup_began).count();
  std::cout << "paired " << run.paired << " devices in " << pair_seconds << " s (" << run.pair_failures
            << " failures)\n"
            << std::flush;

  // Let the service settle after pairing, then take the baseline.
  co_await wait_for(run, std::chrono::milliseconds(500));
  // Taken after pairing and before any channel exists, so the later difference is the cost of the
  // connections.
  const auto before = memory_of_each();

  std::vector<std::shared_ptr<Channel>> channels;
  const auto connect_began = Clock::now();
  {
    int finished = 0;
    for (int w = 0; w < kParallelSetup; ++w) {
      asio::co_spawn(run.io, connect_devices(run, w, kParallelSetup, channels),
                     [&](std::exception_ptr) { ++finished; });
    }
    while (finished < kParallelSetup) co_await wait_for(run, std::chrono::milliseconds(20));
  }
  const double connect_seconds = std::chrono::duration<double>(Clock::now() - connect_began).count();
  std::cout << "connected " << run.connected_channels << " channels in " << connect_seconds << " s ("
            << run.channel_failures << " failures)\n"
            << std::flush;
  co_await wait_for(run, std::chrono::milliseconds(500));
  // With before, this yields the per-device memory figures below.
  const auto connected = memory_of_each();

  const auto service_cpu_before = cpu_seconds_of_all();
  const auto own_cpu_before = own_cpu_seconds();
  const auto load_began = Clock::now();
  const auto deadline = load_began + std::chrono::seconds(run.options.seconds);
  {
    int finished = 0;
    for (int r = 0; r < run.options.requesters; ++r) {
      // With several instances every other requester goes through an instance that must forward.
      const bool forwarded = run.ports.size() > 1 && r % 2 == 1;
      asio::co_spawn(run.io, request_operations(run, deadline, 1000u + static_cast<unsigned>(r), forwarded),
                     [&](std::exception_ptr) { ++finished; });
    }
    while (finished < run.options.requesters) co_await wait_for(run, std::chrono::milliseconds(20));
  }
  // Measured to when the last requester finished, which can pass the deadline by one request in
  // flight.
  const double wall = std::chrono::duration<double>(Clock::now() - load_began).count();
  const double service_cpu = cpu_seconds_of_all() - service_cpu_before;
  const double own_cpu = own_cpu_seconds() - own_cpu_before;
  const auto after = memory_of_each();

  int online = 0;
  // A device counts as online only with both channels open.
  for (const auto& device : run.devices) online += device.account_open && device.mcp_open ? 1 : 0;
  int failed_operations = 0;
  for (const auto& [status, count] : run.failures_by_status) failed_operations += count;

  std::cout << "devices online at the end: " << online << " of " << run.devices.size()
            << " (channels lost during the run: " << run.channels_lost << ")\n";
  for (std::size_t i = 0; i < service_pids.size(); ++i) {
    int held = 0;
    // Devices assigned to instance i by home(), paired or not.
    for (const auto& device : run.devices) held += run.home(device.index) == static_cast<int>(i) ? 1 : 0;
    // At least 1 so an instance with no devices does not divide by zero; e.g. RSS growing by
    // 51,200 KiB over 2,500 devices is 20.48 KiB each.
    const double per = std::max(1, held);
    std::cout << "instance " << i << " (" << held << " devices): memory before connecting RSS "
              << before[i].rss_kib / 1024.0 << " MiB, PSS " << before[i].pss_kib / 1024.0
              << " MiB; with devices connected RSS " << connected[i].rss_kib / 1024.0 << " MiB, PSS "
              << connected[i].pss_kib / 1024.0 << " MiB; at the end RSS " << after[i].rss_kib / 1024.0
              << " MiB; per connected device (both channels): RSS "
              << static_cast<double>(connected[i].rss_kib - before[i].rss_kib) / per << " KiB, PSS "
              << static_cast<double>(connected[i].pss_kib - before[i].pss_kib) / per << " KiB\n";
  }
  const auto report = [&](const char* route, const std::vector<double>& times) {
    // An empty route prints no extra space; the rate is samples per wall-clock second.
    std::cout << "stat round trips" << (*route ? " " : "") << route << ": " << times.size() << " in " << wall << " s ("
              << static_cast<double>(times.size()) / wall << "/s), p50 " << percentile(times, 0.50) << " ms, p99 "
              << percentile(times, 0.99) << " ms, max " << percentile(times, 1.0) << " ms\n";
  };
  report(service_pids.size() > 1 ? "through the holding instance" : "", run.round_trips_ms);
  if (service_pids.size() > 1) report("through another instance (forwarded)", run.forwarded_round_trips_ms);
  std::cout << run.options.requesters << " requesters; failed operations: " << failed_operations;
  // e.g. 30 s of service CPU over 60 s of wall time prints 50% of one core; with several instances
  // their CPU is summed.
  std::cout << "\n"
            << "CPU during the load: service" << (service_pids.size() > 1 ? "s (together) " : " ") << 100.0 * service_cpu / wall << "% of one core, this tool "
            << 100.0 * own_cpu / wall << "%\n"
            << std::flush;

  // Marking the run stopping before cancelling keeps these closures out of channels_lost.
  run.stopping = true;
  for (auto& channel : channels) channel->stop();
  // Passes only when nothing failed, at least one direct round trip (and with several instances
  // one forwarded) succeeded, and every device ended online.
  co_return run.pair_failures == 0 && run.channel_failures == 0 && run.channels_lost == 0 && failed_operations == 0 &&
      !run.round_trips_ms.empty() && (service_pids.size() == 1 || !run.forwarded_round_trips_ms.empty()) &&
      online == static_cast<int>(run.devices.size());
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return 2;

  // Two sockets per device here and in the service, which inherits this limit.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft open-file limit to the hard one before any instance starts, so they inherit
  // it; e.g. 5000 devices need 2 × 5000 + 256 = 10256.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const auto needed = static_cast<rlim_t>(2 * options->devices + 256);
  if (limit.rlim_cur < needed) {
    std::cerr << "kavro-service-load: the open-file limit " << limit.rlim_cur << " is below the " << needed << " that "
              << options->devices << " devices need\n";
    return 2;
  }

  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-load-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::cerr << "kavro-service-load: cannot create a temporary folder\n";
    return 1;
  }
  const std::filesystem::path folder = pattern;
  std::vector<ServiceProcess> services;
  const auto stop_all = [&] {
    for (auto& service : services) stop_service(service);
  };
  for (int i = 0; i < options->instances; ++i) {
    auto service = start_service(options->service, folder, options->database, i);
    // A process that started without a port or token is still kept, so stop_all ends it along with
    // the earlier ones.
    if (service) services.push_back(*service);
    if (!service || service->port == 0 || service->admin_token.empty()) {
      std::cerr << "kavro-service-load: " << options->service << " did not start (its log: " << folder.string()
                << ")\n";
      stop_all();
      return 1;
    }
    std::cout << "service pid " << service->pid << " on 127.0.0.1:" << service->port << "\n";
  }
  std::cout << options->devices << " devices, " << options->seconds << " s of load\n" << std::flush;

  Run run;
  run.options = *options;
  std::vector<pid_t> pids;
  for (const auto& service : services) {
    run.ports.push_back(service.port);
    run.admin_tokens.push_back(service.admin_token);
    pids.push_back(service.pid);
  }
  run.devices.resize(static_cast<std::size_t>(options->devices));
  // index records each device's position, which home() uses to find its instance.
  for (int i = 0; i < options->devices; ++i) run.devices[static_cast<std::size_t>(i)].index = i;

  bool passed = false;
  asio::steady_timer watchdog(run.io);
  // Allows fifteen minutes of setup plus the load time; when it fires, the I/O loop stops, passed
  // stays false and cleanup still runs.
  watchdog.expires_after(kSetupLimit + std::chrono::seconds(options->seconds));
  watchdog.async_wait([&](const boost::system::error_code& error) {
    // Cancellation by the session's completion arrives as an error and does nothing.
    if (error) return;
    std::cerr << "kavro-service-load: the run took too long; stopping\n";
    run.io.stop();
  });
  // Passed only when session ended without an exception and answered true.
  asio::co_spawn(run.io, session(run, pids), [&](std::exception_ptr error, bool ok) {
    passed = !error && ok;
    watchdog.cancel();
    // Give the channels a moment to see their cancellation, then end.
    run.io.stop();
  });
  // Returns once io.stop() is called, by the session's completion or by the watchdog.
  run.io.run();

  // Each instance gets SIGINT and is waited for before the folder holding its log and database is
  // removed.
  stop_all();
  std::filesystem::remove_all(folder);
  std::cout << (passed ? "PASS" : "FAIL") << "\n";
  return passed ? 0 : 1;
}
