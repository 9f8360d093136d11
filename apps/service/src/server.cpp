#include "server.hpp"

#include "log.hpp"
#include "secrets.hpp"
#include "ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <stdexcept>
#include <type_traits>

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(60);

asio::ip::address listen_address(const std::string& text) {
  if (text == "localhost") return asio::ip::make_address("127.0.0.1");
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  if (ec) throw std::runtime_error("--listen needs an IP address, not \"" + text + "\"");
  return address;
}

std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

tcp::acceptor open_acceptor(asio::io_context& io, const Config& config) {
  const tcp::endpoint endpoint(listen_address(config.address), config.port);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  acceptor.bind(endpoint, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + config.address + ":" +
                             std::to_string(config.port) + ": " + ec.message());
  }
  acceptor.listen();
  return acceptor;
}

std::optional<ssl::context> tls_context(const Config& config) {
  if (config.tls_certificate.empty()) return std::nullopt;
  ssl::context context(ssl::context::tls_server);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::single_dh_use);
  boost::system::error_code ec;
  context.use_certificate_chain_file(config.tls_certificate.string(), ec);
  if (ec) throw std::runtime_error("TLS certificate " + config.tls_certificate.string() + ": " + ec.message());
  context.use_private_key_file(config.tls_key.string(), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("TLS key " + config.tls_key.string() + ": " + ec.message());
  return context;
}

template <class Stream>
constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

template <class Stream>
asio::awaitable<void> finish(Stream& stream) {
  if constexpr (is_tls<Stream>) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  } else {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

}  // namespace

std::string listen_refusal(const Config& config) {
  if (config.tls_certificate.empty() != config.tls_key.empty()) {
    return "TLS needs both --tls-cert and --tls-key";
  }
  const auto address = listen_address(config.address);
  if (address.is_loopback() || !config.tls_certificate.empty() || config.insecure_listen) return {};
  return "refusing to listen on " + config.address +
         " without TLS: give --tls-cert and --tls-key, or --insecure-listen";
}

namespace {

Config checked(Config config) {
  if (const auto refusal = listen_refusal(config); !refusal.empty()) throw std::runtime_error(refusal);
  return config;
}

}  // namespace

Service::Service(Config config, const Clock& clock)
    : config_(checked(std::move(config))),
      admin_token_(secrets::new_token()),
      tls_(tls_context(config_)),
      acceptor_(open_acceptor(io_, config_)),
      port_(acceptor_.local_endpoint().port()),
      store_(config_.database),
      pairings_(store_, clock),
      signin_(clock, admin_token_),
      gateway_(io_.get_executor(), pairings_, store_, clock, config_.fs_timeout),
      oauth_(config_.database, signin_, clock,
             oauth::Settings{[this] { return origin(); }, tls_.has_value(),
                             oauth::FetchRules{config_.testing_client_metadata_ca}}),
      api_(pairings_, gateway_, signin_, store_, oauth_, ApiSettings{config_.email, tls_.has_value()}) {
  asio::co_spawn(io_, accept_loop(), asio::detached);
}

Service::~Service() = default;

std::string Service::origin() const {
  const auto address = acceptor_.local_endpoint().address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string Service::signin_url() {
  return origin() + "/account/signin?token=" + signin_.issue_link_token();
}

void Service::run() { io_.run(); }

void Service::stop() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
  });
}

asio::awaitable<void> Service::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (error) continue;
    asio::co_spawn(io_, serve_socket(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Service::serve_socket(tcp::socket socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? "unknown peer" : remote.address().to_string() + ":" + std::to_string(remote.port());
  log_line("connection from " + peer);
  beast::tcp_stream stream(std::move(socket));
  if (!tls_) {
    co_await serve(std::move(stream), peer);
    co_return;
  }
  ssl::stream<beast::tcp_stream> secure(std::move(stream), *tls_);
  beast::get_lowest_layer(secure).expires_after(kRequestTimeout);
  auto [error] = co_await secure.async_handshake(ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
  if (error) {
    log_line("TLS handshake with " + peer + " failed: " + error.message());
    co_return;
  }
  co_await serve(std::move(secure), peer);
}

template <class Stream>
asio::awaitable<void> Service::serve(Stream stream, std::string peer) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    auto [read_error, read_size] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read_size;
    if (read_error) break;
    Request request = parser.release();
    std::string path = path_of(request.target());
    if (websocket::is_upgrade(request)) {
      co_await upgrade(std::move(stream), std::move(request), std::move(path), std::move(peer));
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();
    Response response = co_await api_.handle(request);
    log_line(std::string(request.method_string()) + " " + path + " " +
             std::to_string(response.result_int()) + " from " + peer);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    auto [write_error, write_size] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)write_size;
    if (write_error || !response.keep_alive()) break;
  }
  co_await finish(stream);
}

template <class Stream>
asio::awaitable<void> Service::upgrade(Stream stream, Request request, std::string path,
                                       std::string peer) {
  std::optional<Channel> channel;
  if (path == "/agent/ws") channel = Channel::account;
  if (path == "/beta/agent/ws") channel = Channel::mcp;
  std::optional<Device> device;
  if (channel) device = gateway_.admit(request[http::field::authorization]);
  if (!device) {
    const auto status = channel ? http::status::unauthorized : http::status::not_found;
    log_line("WebSocket " + path + " refused with " + std::to_string(static_cast<int>(status)) +
             " from " + peer);
    Response response{status, request.version()};
    response.set(http::field::server, "kavro-service");
    response.set(http::field::content_type, "text/plain");
    response.body() = channel ? "device credential not accepted\n" : "not found\n";
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    co_await finish(stream);
    co_return;
  }
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), gateway_, device->id, *channel);
  co_await session->run(std::move(request));
}

}  // namespace service
