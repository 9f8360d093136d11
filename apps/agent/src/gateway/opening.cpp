#include "gateway/opening.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <string_view>

#include "core/clock.hpp"
#include "gateway/interrupt.hpp"
#include "gateway/transports.hpp"
#include "gateway/use_tuple.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The whole opening (resolve, connect, TLS, upgrade) of a session, in agent seconds.
constexpr long kOpeningSeconds = 30;

bool header_safe(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return false;
  }
  return true;
}

// Ends an opening that takes too long or is interrupted, by cancelling whatever step is under
// way; every step checks it afterwards, so an end between two steps is not missed either.
// Touched only on the channel's strand.
struct OpeningWatch {
  explicit OpeningWatch(const asio::any_io_executor& executor) : timer(executor), resolver(executor) {}

  void end() {
    if (!opening || ended) return;
    ended = true;
    resolver.cancel();
    boost::system::error_code ignored;
    if (connection != nullptr) {
      connection->drop();
    } else if (socket != nullptr) {
      socket->close(ignored);
    }
  }
  void finish() {
    opening = false;
    socket = nullptr;
    connection = nullptr;
    timer.cancel();
  }

  asio::steady_timer timer;
  tcp::resolver resolver;
  tcp::socket* socket = nullptr;            // the TCP connection being opened, once there is one
  GatewayConnection* connection = nullptr;  // which then becomes this
  bool opening = true;
  bool ended = false;
  bool interrupted = false;
};

// What a step of the opening that saw the watch end amounts to: an interrupt ends the session
// in order, running out of time is a transport failure.
Opened opening_ended(const OpeningWatch& watch) {
  if (watch.interrupted) return {nullptr, SessionOutcome{}};
  return {nullptr, transport_failure()};
}

Opened failed(SessionOutcome outcome) { return {nullptr, outcome}; }

}  // namespace

asio::awaitable<Opened> open_connection(const std::string& address, const std::string& credential,
                                        Interrupt& interrupt) {
  const auto executor = co_await asio::this_coro::executor;

  // An address that cannot be turned into a WebSocket request is a transport failure.
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed) co_return failed(transport_failure());
  const auto& url = *parsed;
  const bool secure = url.scheme() == "wss";
  if (!secure && url.scheme() != "ws") co_return failed(transport_failure());
  const std::string host = url.host_address();
  if (host.empty()) co_return failed(transport_failure());
  const std::string port = url.has_port() ? std::string(url.port()) : std::string(secure ? "443" : "80");
  std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  const std::string host_header = std::string(url.encoded_host_and_port());

  // A credential that cannot be carried in a header is a session failure; nothing is sent.
  const std::string authorization = "Bearer " + credential;
  if (!header_safe(authorization)) co_return failed(session_failure());

  // A peer that accepts the connection and then never answers must not hold the channel for
  // good, and an interrupt must end the opening at once.
  auto watch = std::make_shared<OpeningWatch>(executor);
  // Whichever way the coroutine leaves, the watch lets go of the connection it points at.
  const std::unique_ptr<OpeningWatch, void (*)(OpeningWatch*)> release_watch(watch.get(),
                                                                             [](OpeningWatch* w) { w->finish(); });
  watch->timer.expires_after(agent_clock::seconds(kOpeningSeconds));
  watch->timer.async_wait([watch](const boost::system::error_code& error) {
    if (!error) watch->end();
  });
  const auto listening = interrupt.listen([watch, executor] {
    asio::post(executor, [watch] {
      if (!watch->opening) return;
      watch->interrupted = true;
      watch->end();
    });
  });

  auto [resolve_error, endpoints] = co_await watch->resolver.async_resolve(host, port, use_tuple);
  if (watch->ended) co_return opening_ended(*watch);
  if (resolve_error || endpoints.empty()) co_return failed(transport_failure());

  tcp::socket tcp_socket(executor);
  watch->socket = &tcp_socket;
  auto [connect_error, endpoint] = co_await asio::async_connect(tcp_socket, endpoints, use_tuple);
  (void)endpoint;
  if (watch->ended) co_return opening_ended(*watch);
  if (connect_error) co_return failed(transport_failure());
  // Results up to 64 KiB go out in several segments; do not hold the last one back.
  boost::system::error_code ignored;
  tcp_socket.set_option(tcp::no_delay(true), ignored);

  Opened opened{secure ? tls_connection(std::move(tcp_socket)) : plain_connection(std::move(tcp_socket)), {}};
  watch->connection = opened.connection.get();
  if (secure) {
    const auto tls_error = co_await opened.connection->secure(host);
    if (watch->ended) co_return opening_ended(*watch);
    if (tls_error) co_return failed(transport_failure());
  }

  const auto upgrade = co_await opened.connection->upgrade(host_header, target, authorization);
  if (watch->ended) co_return opening_ended(*watch);
  watch->finish();
  if (upgrade.declined) co_return failed(refused_handshake(upgrade.status));
  if (upgrade.error) co_return failed(transport_failure());
  co_return std::move(opened);
}
