#pragma once

// One connection, plain or TLS: HTTP requests one after another, until one of them becomes a
// device's WebSocket. Included only by the two files that instantiate it, one for each kind of
// stream.
#include "log.hpp"
#include "route_limits.hpp"
#include "server.hpp"
#include "ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <kavro/channels.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace serving {

using tcp = asio::ip::tcp;

inline constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;
inline constexpr auto kRequestTimeout = std::chrono::seconds(60);

inline std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

template <class Stream>
inline constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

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

// Ends when the client has closed its end of the connection (or reset it), so the work for a
// request nobody waits for any more can be cancelled. Pipelined data is not a close: then it
// waits until cancelled.
inline asio::awaitable<void> peer_gone(tcp::socket& socket) {
  for (;;) {
    auto [error] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    char byte = 0;
    boost::system::error_code peek_error;
    const auto size = socket.receive(asio::buffer(&byte, 1), MSG_PEEK | MSG_DONTWAIT, peek_error);
    if (peek_error == asio::error::would_block || peek_error == asio::error::try_again) continue;
    if (peek_error || size == 0) co_return;
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
}

// A close with unread data would reset the connection before the client has read the answer:
// reads and drops what is still coming, within bounds. A coroutine of its own, so that its
// buffer is not part of every connection's frame.
template <class Lowest>
asio::awaitable<void> drain(Lowest& lowest) {
  lowest.expires_after(std::chrono::seconds(5));
  std::vector<char> sink(65536);
  for (std::size_t drained = 0; drained < kMaxDrainBytes;) {
    auto [error, size] = co_await lowest.socket().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    drained += size;
  }
}

inline Response plain_reply(http::status status, unsigned version, std::string_view message) {
  Response response{status, version};
  response.set(http::field::server, "kavro-service");
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.body() = nlohmann::json{{"error", message}}.dump();
  return response;
}

}  // namespace serving

template <class Stream>
boost::asio::awaitable<void> Service::serve(Stream stream, std::string peer) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The route's own limit applies once the header names the route.
    parser.body_limit(boost::none);
    beast::get_lowest_layer(stream).expires_after(serving::kRequestTimeout);
    auto [header_error, header_size] =
        co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)header_size;
    if (header_error) break;
    const std::string path = serving::path_of(parser.get().target());
    const auto limits = route_limits(parser.get().method(), path);
    parser.body_limit(limits.max_body_bytes);
    bool too_large = parser.content_length() && *parser.content_length() > limits.max_body_bytes;
    if (!too_large && !parser.is_done()) {
      if (parser.get()[http::field::expect] == "100-continue") {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        auto [continue_error, continue_size] =
            co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
        (void)continue_size;
        if (continue_error) break;
      }
      auto [body_error, body_size] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)body_size;
      too_large = body_error == http::error::body_limit;
      if (body_error && !too_large) break;
    }
    if (too_large) {
      // The rest of the body is not read, so the connection cannot carry another request.
      auto response =
          serving::plain_reply(http::status::payload_too_large, parser.get().version(),
                               "request body larger than " + std::to_string(limits.max_body_bytes) + " bytes");
      log_line(std::string(parser.get().method_string()) + " " + path + " 413 from " + peer);
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      co_await serving::finish(stream);
      co_await serving::drain(beast::get_lowest_layer(stream));
      co_return;
    }
    Request request = parser.release();
    if (websocket::is_upgrade(request)) {
      // The channel may stay open for days: what the HTTP requests used is given back first.
      buffer = beast::flat_buffer{};
      co_await upgrade(std::move(stream), std::move(request), std::move(path), std::move(peer));
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();
    auto answered = co_await answer(stream, request, path, peer);
    if (!answered) {
      log_line(std::string(request.method_string()) + " " + path + " abandoned by " + peer);
      break;
    }
    Response response = std::move(*answered);
    log_line(std::string(request.method_string()) + " " + path + " " + std::to_string(response.result_int()) +
             " from " + peer);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(serving::kRequestTimeout);
    auto [write_error, write_size] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)write_size;
    if (write_error || !response.keep_alive()) break;
  }
  co_await serving::finish(stream);
}

// The route's answer, or nothing when an MCP client went away before it was ready.
template <class Stream>
boost::asio::awaitable<std::optional<Response>> Service::answer(Stream& stream, const Request& request,
                                                                const std::string& path, std::string_view peer) {
  using namespace asio::experimental::awaitable_operators;
  const auto limits = route_limits(request.method(), path);
  if (limits.json_body && !is_json_content_type(request[http::field::content_type])) {
    co_return serving::plain_reply(http::status::unsupported_media_type, request.version(),
                                   "the body must be sent as Content-Type: application/json");
  }
  if (!mcp::Endpoint::serves(path)) co_return co_await api_.handle(request, peer);
  auto& socket = beast::get_lowest_layer(stream).socket();
  auto outcome = co_await (mcp_.handle(request) || serving::peer_gone(socket));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

template <class Stream>
boost::asio::awaitable<void> Service::upgrade(Stream stream, Request request, std::string path, std::string peer) {
  std::optional<Channel> channel;
  if (path == kavro::account_channel_path) channel = Channel::account;
  if (path == kavro::mcp_channel_path) channel = Channel::mcp;
  std::optional<Device> device;
  if (channel) device = gateway_.admit(request[http::field::authorization]);
  if (!device) {
    const auto status = channel ? http::status::unauthorized : http::status::not_found;
    log_line("WebSocket " + path + " refused with " + std::to_string(static_cast<int>(status)) + " from " + peer);
    Response response{status, request.version()};
    response.set(http::field::server, "kavro-service");
    response.set(http::field::content_type, "text/plain");
    response.body() = channel ? "device credential not accepted\n" : "not found\n";
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    co_await serving::finish(stream);
    co_return;
  }
  // A plain channel keeps only its socket: the HTTP stream's timers are not needed once the
  // WebSocket's own idle timeout watches the channel.
  if constexpr (serving::is_tls<Stream>) {
    auto session = std::make_shared<WsSession<Stream>>(std::move(stream), gateway_, device->id, *channel);
    co_await session->run(std::move(request));
  } else {
    auto session = std::make_shared<WsSession<serving::tcp::socket>>(stream.release_socket(), gateway_, device->id, *channel);
    co_await session->run(std::move(request));
  }
}

}  // namespace service
