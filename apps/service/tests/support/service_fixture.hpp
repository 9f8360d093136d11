#pragma once

#include "store/clock.hpp"
#include "cli/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace service_test {

using json = nlohmann::json;

// The device channels' paths, as a device asks for them.
constexpr const char* kAccountPath = "/agent/ws";
constexpr const char* kMcpPath = "/beta/agent/ws";

// Polls for a condition the service reaches on its own; the bound only turns a hang into a
// failure.
template <class Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& lower_case_name) const {
    const auto found = headers.find(lower_case_name);
    return found == headers.end() ? std::string() : found->second;
  }
  json json_body() const { return json::parse(body, nullptr, false); }
  // For assertion messages.
  std::string describe() const { return "HTTP " + std::to_string(status) + " " + body; }
};

using Headers = std::map<std::string, std::string>;

// A connection to the service from a chosen loopback source address (any when empty), with
// reads and writes that give up after 20 seconds rather than hang a test.
std::unique_ptr<boost::asio::ip::tcp::socket> open_connection(boost::asio::io_context& io, unsigned short port,
                                                              const std::string& source = "");
// Writes raw bytes and reads one HTTP response; status 0 when none came.
HttpReply send_raw(boost::asio::ip::tcp::socket& socket, const std::string& bytes);

// One HTTP/1.1 request over a fresh loopback connection.
HttpReply send_request(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body = "", const Headers& headers = {});
HttpReply post_json(unsigned short port, const std::string& target, const json& body, const Headers& headers = {});
// One MCP "tools/call" in the stateless revision (2026-07-28), with the token as bearer.
HttpReply call_tool(unsigned short port, const std::string& token, const std::string& tool, const json& arguments);

// A scripted device: a WebSocket client on one of the gateway's paths.
class DeviceClient {
 public:
  // Connects and answers the handshake's HTTP status (101 when open).
  DeviceClient(unsigned short port, const std::string& path, const std::string& credential,
               const std::string& source = "");
  int handshake_status() const { return status_; }
  void send(const std::string& text);
  // The next text frame, or "<closed: reason>" once the service closed the channel.
  std::string read();
  // The code of the service's close frame, once read() has seen it.
  int close_code() const { return static_cast<int>(ws_.reason().code); }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  int status_ = 0;
};

// Reads the next operation request at a scripted device and answers it as the agent does, with
// the path it names as the answer's data; answers that path ("<not a request>" for anything else).
std::string answer_next(DeviceClient& device);

struct PairedDevice {
  std::string credential;
  std::string device_id;
  std::string pairing_id;
  std::string user_code;
};

// A service on a free loopback port with its database in a temporary folder and a manual
// clock; restart() keeps the database.
class RunningService {
 public:
  explicit RunningService(std::chrono::milliseconds fs_timeout = std::chrono::seconds(30));
  // With the configuration adjusted first (e.g. TLS); the database stays in the temporary folder.
  explicit RunningService(const std::function<void(service::Config&, const std::filesystem::path&)>& adjust);
  ~RunningService();

  unsigned short port() const { return service_->port(); }
  service::Service& service() { return *service_; }
  service::ManualClock& clock() { return clock_; }
  const std::filesystem::path& folder() const { return folder_; }
  Headers admin() const { return {{"authorization", "Bearer " + service_->admin_token()}}; }

  void restart();
  // Starts a pairing with the pairing API and approves it as the signed-in account.
  PairedDevice pair(const std::string& name = "Test Mac", const std::string& os = "macos");
  json start_pairing(const std::string& name = "Test Mac", const std::string& os = "macos");

 private:
  void prepare();
  void launch();
  void halt();

  service::ManualClock clock_{1'800'000'000};
  std::filesystem::path folder_;
  service::Config config_;
  std::unique_ptr<service::Service> service_;
  std::thread thread_;
};

}  // namespace service_test
