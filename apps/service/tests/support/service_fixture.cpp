/*
 * Test helpers that drive a service over loopback: send_request opens a fresh connection per
 * HTTP/1.1 exchange and returns status, body and headers keyed by lowercase name, send_raw and
 * open_connection let a test write its own bytes and choose a source address, and DeviceClient
 * holds a websocket as a device would. RunningService builds the service in a temporary folder and
 * runs it on its own thread; its constructors fill the configuration before launch, and pair
 * chains start_pairing and the approval, which needs the admin headers.
 */
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>
#include <cctype>
#include <cstdlib>

namespace service_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A safety net so a broken service fails a test instead of hanging it; no test relies on it.
void limit_blocking(tcp::socket& socket) {
  // 20 seconds each way; a blocked read or write then fails instead of waiting forever.
  timeval limit{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Header names are stored lowercase so lookups by lowercase name work whatever casing the service
// sends; the cast keeps tolower defined for bytes above 127.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::unique_ptr<tcp::socket> open_connection(asio::io_context& io, unsigned short port, const std::string& source) {
  auto socket = std::make_unique<tcp::socket>(io);
  socket->open(tcp::v4());
  // A nonempty source binds the client side to that address with any port, so the service sees
  // that peer address.
  if (!source.empty()) socket->bind({asio::ip::make_address(source), 0});
  socket->connect(loopback(port));
  limit_blocking(*socket);
  return socket;
}

HttpReply send_raw(tcp::socket& socket, const std::string& bytes) {
  boost::system::error_code error;
  asio::write(socket, asio::buffer(bytes), error);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, error);
  HttpReply reply;
  // When reading the answer fails, the reply is left default-constructed.
  if (error) return reply;
  reply.status = response.result_int();
  reply.body = response.body();
  for (const auto& field : response) {
    reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  }
  return reply;
}

HttpReply send_request(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body, const Headers& headers) {
  asio::io_context io;
  tcp::socket socket(io);
  // Unlike send_raw, a failure to connect, write or read throws here.
  socket.connect(loopback(port));
  limit_blocking(socket);
  http::request<http::string_body> message{http::string_to_verb(method), target, 11};
  message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Set after host, so a host in `headers` replaces the default one.
  for (const auto& [name, value] : headers) message.set(name, value);
  message.body() = body;
  message.prepare_payload();
  http::write(socket, message);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  HttpReply reply;
  reply.status = response.result_int();
  reply.body = response.body();
  for (const auto& field : response) {
    reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  return reply;
}

HttpReply post_json(unsigned short port, const std::string& target, const json& body, const Headers& headers) {
  Headers all = headers;
  // Set last, so it replaces any content type in `headers`.
  all["content-type"] = "application/json";
  return send_request(port, "POST", target, body.dump(), all);
}

HttpReply call_tool(unsigned short port, const std::string& token, const std::string& tool, const json& arguments) {
  constexpr const char* kModern = "2026-07-28";
  const json params{{"name", tool},
                    {"arguments", arguments},
                    {"_meta",
                     {{"io.modelcontextprotocol/protocolVersion", kModern},
                      {"io.modelcontextprotocol/clientCapabilities", json::object()}}}};
  // The method and tool name travel both in the JSON-RPC body and in the mcp-method and mcp-name
  // headers, and the protocol version both in _meta and in its own header.
  return post_json(port, "/mcp", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}},
                   {{"authorization", "Bearer " + token},
                    {"mcp-protocol-version", kModern},
                    {"mcp-method", "tools/call"},
                    {"mcp-name", tool}});
}

DeviceClient::DeviceClient(unsigned short port, const std::string& path, const std::string& credential,
                           const std::string& source)
    : ws_(io_) {
  ws_.next_layer().open(tcp::v4());
  if (!source.empty()) ws_.next_layer().bind({asio::ip::make_address(source), 0});
  ws_.next_layer().connect(loopback(port));
  limit_blocking(ws_.next_layer());
  ws_.set_option(websocket::stream_base::decorator([credential](websocket::request_type& request) {
    if (!credential.empty()) request.set(http::field::authorization, "Bearer " + credential);
  }));
  websocket::response_type response;
  boost::system::error_code ec;
  // A refused handshake is not thrown; status_ keeps the HTTP status of the answer, 101 once
  // upgraded.
  ws_.handshake(response, "127.0.0.1:" + std::to_string(port), path, ec);
  status_ = response.result_int();
}

void DeviceClient::send(const std::string& text) {
  ws_.text(true);
  ws_.write(asio::buffer(text));
}

std::string DeviceClient::read() {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws_.read(buffer, ec);
  // A closed or failed socket becomes a marker string, so a test can compare it instead of
  // catching.
  if (ec) return "<closed: " + ec.message() + ">";
  return beast::buffers_to_string(buffer.data());
}

std::string answer_next(DeviceClient& device) {
  // Parsed without exceptions, so text that is not JSON yields a non-object and the marker below.
  const auto request = json::parse(device.read(), nullptr, false);
  if (!request.is_object()) return "<not a request>";
  const auto path = request.value("path", "");
  // Echoes the request's id in a successful fs_result whose data holds the path asked for.
  device.send(
      json{{"type", "fs_result"}, {"id", request.value("id", "")}, {"ok", true}, {"data", {{"path", path}}}}.dump());
  return path;
}

RunningService::RunningService(std::chrono::milliseconds fs_timeout) {
  prepare();
  config_.fs_timeout = fs_timeout;
  launch();
}

RunningService::RunningService(const std::function<void(service::Config&, const std::filesystem::path&)>& adjust) {
  prepare();
  // adjust sees the configuration after prepare, so it can override the folder-based defaults
  // before the service is built.
  adjust(config_, folder_);
  launch();
}

void RunningService::prepare() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavro-service-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // Port 0 lets the first launch take any free port.
  config_.port = 0;
  config_.database = folder_ / "data" / "kavro.db";
  config_.email = "owner@example.test";
}

RunningService::~RunningService() {
  halt();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void RunningService::launch() {
  service_ = std::make_unique<service::Service>(config_, clock_);
  // A restart comes back on the same port, so clients keep their address.
  config_.port = service_->port();
  thread_ = std::thread([this] { service_->run(); });
}

void RunningService::halt() {
  // Returns early once halted, so the destructor after an explicit halt stops nothing twice.
  if (!service_) return;
  service_->stop();
  thread_.join();
  service_.reset();
}

// Relaunches with the same config_, whose port launch set, and so the same port and database file.
void RunningService::restart() {
  halt();
  launch();
}

json RunningService::start_pairing(const std::string& name, const std::string& os) {
  const auto reply = post_json(port(), "/api/desktop/pair/start", {{"name", name}, {"os", os}});
  EXPECT_EQ(reply.status, 200) << reply.describe();
  return reply.json_body();
}

PairedDevice RunningService::pair(const std::string& name, const std::string& os) {
  const auto started = start_pairing(name, os);
  PairedDevice device;
  device.credential = started.value("credential", "");
  device.pairing_id = started.value("pairingId", "");
  device.user_code = started.value("userCode", "");
  const auto approved =
      post_json(port(), "/api/account/pairings/" + device.user_code + "/approve", json::object(), admin());
  EXPECT_EQ(approved.status, 200) << approved.describe();
  device.device_id = approved.json_body().value("deviceId", "");
  return device;
}

}  // namespace service_test
