#pragma once

// One connection, plain or TLS: HTTP requests one after another, until one of them becomes a
// device's WebSocket. Included only by the two files that instantiate it, one for each kind of
// stream.
#include "store/database.hpp"
#include "http/log.hpp"
#include "http/rate_limit.hpp"
#include "http/responses.hpp"
#include "http/router.hpp"
#include "cli/server.hpp"
#include "gateway/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <kavro/channels.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <algorithm>
#include <cctype>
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
// Writing an answer, and draining after an early one.
inline constexpr auto kWriteTimeout = std::chrono::seconds(60);
inline constexpr auto kDrainTimeout = std::chrono::seconds(5);
// Before a caller has authenticated no body may be larger than this, whatever its route allows.
inline constexpr std::size_t kMaxUnauthenticatedBody = 16 * 1024;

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
  lowest.expires_after(kDrainTimeout);
  std::vector<char> sink(65536);
  for (std::size_t drained = 0; drained < kMaxDrainBytes;) {
    auto [error, size] = co_await lowest.socket().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    drained += size;
  }
}

inline Response plain_reply(http::status status, unsigned version, std::string_view message) {
  auto response = base_response(status, version);
  response.set(http::field::content_type, "application/json");
  response.body() = nlohmann::json{{"error", message}}.dump();
  return response;
}

// While the database cannot be reached, or is busy: the caller may try again shortly.
inline Response unavailable_reply(unsigned version, std::string_view text) {
  auto response = plain_reply(http::status::service_unavailable, version, text);
  response.set(http::field::retry_after, "5");
  return response;
}

// Why the path may not be served, or empty: a path whose meaning depends on decoding (a
// percent-encoded letter, digit or separator) could be read one way by a proxy or a route
// table and another way by dispatch, so it is refused.
inline std::string path_refusal(std::string_view encoded_path) {
  for (std::size_t i = 0; i < encoded_path.size(); ++i) {
    if (encoded_path[i] != '%') continue;
    if (i + 2 >= encoded_path.size()) return "bad request target";
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (!hex(encoded_path[i + 1]) || !hex(encoded_path[i + 2])) return "bad request target";
    const auto byte = static_cast<char>(std::stoi(std::string(encoded_path.substr(i + 1, 2)), nullptr, 16));
    if (std::isalnum(static_cast<unsigned char>(byte)) || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
        byte == '/' || byte == '\\') {
      return "percent-encoded letters, digits and separators are not accepted in the path";
    }
  }
  return {};
}

// Answers a request before its body is read. A request without a body leaves the connection
// as the client wants it; otherwise the rest of the body is not read, so the connection is
// closed after the answer, reading and dropping what still comes within bounds (a close with
// unread data would reset the connection before the client has read the answer). True when
// the connection carries on.
template <class Stream>
asio::awaitable<bool> answer_early(Stream& stream, const http::request_parser<http::string_body>& parser,
                                   Response response, bool keep_open = true) {
  response.keep_alive(keep_open && parser.is_done() && parser.get().keep_alive());
  response.prepare_payload();
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(kWriteTimeout);
  auto [write_error, write_size] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  (void)write_size;
  if (write_error) co_return false;
  if (response.keep_alive()) co_return true;
  co_await finish(stream);
  co_await drain(lowest);
  co_return false;
}

}  // namespace serving

template <class Stream>
boost::asio::awaitable<std::shared_ptr<DeviceChannel>> Service::serve(Stream stream, std::string tcp_peer,
                                                                     UnauthenticatedConnections::Ticket ticket) {
  beast::flat_buffer buffer;
  auto& lowest = beast::get_lowest_layer(stream);
  const auto header_timeout = std::chrono::seconds(config_.limits.header_timeout_seconds);
  const auto body_timeout = std::chrono::seconds(config_.limits.body_timeout_seconds);
  // The first header's deadline began with the connection.
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    // The body's limit is known once the header names the route and the caller.
    parser.body_limit(boost::none);
    if (!first) lowest.expires_after(header_timeout);
    auto [header_error, header_size] =
        co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)header_size;
    if (header_error) break;
    const Answering answering(*this);
    const auto& header = parser.get();
    const std::string method(header.method_string());
    const std::string peer = request_peer(header, tcp_peer);
    const std::string who = peer == tcp_peer ? peer : peer + " via " + tcp_peer;
    const auto early = [&](Response response, const std::string& logged_path, bool keep_open = true) {
      log_line(method + " " + logged_path + " " + std::to_string(response.result_int()) + " from " + who);
      return serving::answer_early(stream, parser, std::move(response), keep_open);
    };

    // One form of the path for route limits and dispatch alike: the decoded one, from a
    // target that has nothing whose meaning depends on the decoding.
    const auto target = boost::urls::parse_origin_form(header.target());
    const std::string encoded_path = target ? std::string(target->encoded_path()) : std::string("-");
    if (const auto refusal = target ? serving::path_refusal(encoded_path) : std::string("bad request target");
        !refusal.empty()) {
      if (co_await early(serving::plain_reply(http::status::bad_request, header.version(), refusal), encoded_path)) {
        continue;
      }
      co_return nullptr;
    }
    const std::string path = target->path();
    // The route decides, from the header alone, who may call, how large a body may be, and
    // who answers.
    const auto match = router_.find(header.method(), path);
    const Route& route = match.route;
    // A refusal before the route answers, in the route's form (on /mcp a page on an allowed
    // origin can read it).
    const auto refusal = [&](http::status status, std::string_view message) {
      auto response = serving::plain_reply(status, header.version(), message);
      return route.dress_refusal ? route.dress_refusal(header, std::move(response)) : response;
    };

    // Behind a trusted proxy each request counts under the client it forwards.
    if (!ticket.count_under(PeerRateLimiter::peer_key(peer))) {
      if (co_await early(refusal(http::status::too_many_requests, "too many connections from this address"),
                         encoded_path, false)) {
        continue;
      }
      co_return nullptr;
    }

    if (websocket::is_upgrade(header)) {
      // The channel may stay open for days: what the HTTP requests used is given back first.
      buffer = beast::flat_buffer{};
      co_return co_await upgrade(std::move(stream), parser.release(), path, who, ticket);
    }

    // Credentials are checked from the header, before any body is read. They are checked
    // against the database: when that fails the request still gets an answer (a dropped
    // connection would look to a client like a fault of the network).
    Admission admission;
    try {
      // Only a route that takes a credential waits for the database.
      if (route.access != Access::anyone) {
        admission = co_await database_work_.run([&] { return router_.admit(route, header); });
      }
    } catch (const DatabaseUnreachable& error) {
      log_line(std::string(header.method_string()) + " " + path + " refused: " + error.what());
      admission.refusal = refusal(http::status::service_unavailable, unavailable_text(error));
      admission.refusal->set(http::field::retry_after, "5");
    } catch (const std::exception& error) {
      log_line(std::string(header.method_string()) + " " + path + " failed: " + error.what());
      admission.refusal = refusal(http::status::internal_server_error, "internal error; the service's log says more");
    }
    if (admission.refusal) {
      if (co_await early(std::move(*admission.refusal), encoded_path)) continue;
      co_return nullptr;
    }
    if (admission.authenticated) ticket.authenticated();

    const auto& limits = route.limits;
    if (limits.json_body && !is_json_content_type(header[http::field::content_type])) {
      if (co_await early(
              refusal(http::status::unsupported_media_type, "the body must be sent as Content-Type: application/json"),
              encoded_path)) {
        continue;
      }
      co_return nullptr;
    }
    // A large body only from a caller who has shown a credential.
    const auto max_body =
        admission.authenticated ? limits.max_body_bytes : std::min(limits.max_body_bytes, serving::kMaxUnauthenticatedBody);
    parser.body_limit(max_body);
    bool too_large = parser.content_length() && *parser.content_length() > max_body;
    if (!too_large && !parser.is_done()) {
      if (header[http::field::expect] == "100-continue") {
        http::response<http::empty_body> go_on{http::status::continue_, header.version()};
        lowest.expires_after(serving::kWriteTimeout);
        auto [continue_error, continue_size] =
            co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
        (void)continue_size;
        if (continue_error) break;
      }
      // Past the deadline the stream closes the socket.
      lowest.expires_after(body_timeout);
      auto [body_error, body_size] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)body_size;
      too_large = body_error == http::error::body_limit;
      if (body_error == beast::error::timeout) log_line(method + " " + encoded_path + ": body too slow from " + who);
      if (body_error && !too_large) break;
    }
    if (too_large) {
      co_await early(
          refusal(http::status::payload_too_large, "request body larger than " + std::to_string(max_body) + " bytes"),
          encoded_path, false);
      co_return nullptr;
    }

    Request request = parser.release();
    lowest.expires_never();
    auto answered = co_await answer(stream, route, RouteCall{request, peer, match.id, admission.caller}, path);
    if (!answered) {
      log_line(method + " " + encoded_path + " abandoned by " + who);
      break;
    }
    Response response = std::move(*answered);
    log_line(method + " " + encoded_path + " " + std::to_string(response.result_int()) + " from " + who);
    // A stopping instance ends each connection after its answer.
    response.keep_alive(request.keep_alive() && !shutting_down_);
    response.prepare_payload();
    lowest.expires_after(serving::kWriteTimeout);
    auto [write_error, write_size] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)write_size;
    if (write_error || !response.keep_alive()) break;
  }
  co_await serving::finish(stream);
  co_return nullptr;
}

// The route's answer, or nothing when the client of a route that ends when its caller leaves
// (/mcp) went away before it was ready. A failure of the service's own still ends in an
// answer: 500, or 503 while the database cannot be reached (/mcp answers its own, with
// JSON-RPC error -32603).
template <class Stream>
boost::asio::awaitable<std::optional<Response>> Service::answer(Stream& stream, const Route& route,
                                                                const RouteCall& call, const std::string& path) {
  using namespace asio::experimental::awaitable_operators;
  std::string failure;
  std::string_view unavailable;
  try {
    if (!route.ends_when_caller_leaves) co_return co_await router_.call(route, call);
    auto& socket = beast::get_lowest_layer(stream).socket();
    auto outcome = co_await (router_.call(route, call) || serving::peer_gone(socket));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
  } catch (const DatabaseUnreachable& error) {
    failure = error.what();
    unavailable = unavailable_text(error);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  const auto& request = call.request;
  log_line(std::string(request.method_string()) + " " + path + " failed: " + failure);
  if (!unavailable.empty()) co_return serving::unavailable_reply(request.version(), unavailable);
  co_return serving::plain_reply(http::status::internal_server_error, request.version(),
                                 "internal error; the service's log says more");
}

template <class Stream>
boost::asio::awaitable<std::shared_ptr<DeviceChannel>> Service::upgrade(Stream stream, Request request,
                                                                       std::string path, std::string peer,
                                                                       UnauthenticatedConnections::Ticket& ticket) {
  std::optional<Channel> channel;
  for (const auto each : {Channel::account, Channel::mcp})
    if (path == kavro::channel_path(each)) channel = each;
  std::optional<Device> device;
  auto status = channel ? http::status::unauthorized : http::status::not_found;
  std::string_view unavailable = kDatabaseUnreachableText;
  try {
    if (channel) {
      device = co_await database_work_.run([&] { return gateway_.admit(request[http::field::authorization]); });
    }
  } catch (const DatabaseUnreachable& error) {
    log_line("WebSocket " + path + " failed: " + error.what());
    status = http::status::service_unavailable;
    unavailable = unavailable_text(error);
  } catch (const std::exception& error) {
    log_line("WebSocket " + path + " failed: " + error.what());
    status = http::status::internal_server_error;
  }
  if (!device) {
    log_line("WebSocket " + path + " refused with " + std::to_string(static_cast<int>(status)) + " from " + peer);
    auto response = base_response(status, request);
    response.set(http::field::content_type, "text/plain");
    response.body() = status == http::status::not_found             ? "not found\n"
                      : status == http::status::unauthorized        ? "device credential not accepted\n"
                      : status == http::status::service_unavailable ? std::string(unavailable) + "\n"
                                                                    : "internal error\n";
    response.keep_alive(false);
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(serving::kWriteTimeout);
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    co_await serving::finish(stream);
    co_return nullptr;
  }
  // A device channel: the connection counts only toward the connection cap from now on.
  ticket.authenticated();
  // A plain channel keeps only its socket: the HTTP stream's timers are not needed once the
  // WebSocket's own idle timeout watches the channel.
  if constexpr (serving::is_tls<Stream>) {
    co_return std::make_shared<WsSession<Stream>>(std::move(stream), gateway_, device->id, *channel,
                                                  std::move(request));
  } else {
    co_return std::make_shared<WsSession<serving::tcp::socket>>(stream.release_socket(), gateway_, device->id,
                                                                *channel, std::move(request));
  }
}

}  // namespace service
