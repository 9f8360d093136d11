/*
 * Service listens on one TCP port and serves each connection on a single io_context. Its
 * constructor checks the configuration, optionally loads a TLS context, binds the acceptor, builds
 * the store and services that depend on it, then spawns accept_loop. accept_loop counts open
 * connections against a cap and parks on slot_free_ while full; each finished connection
 * decrements the count and cancels that timer. serve_socket performs the TLS handshake when
 * configured and then runs serve. serve reads requests with per-route body limits, answers them
 * through api_ or mcp_, or hands a WebSocket upgrade to upgrade and WsSession.
 */
#include "server.hpp"

#include "log.hpp"
#include "route_limits.hpp"
#include "secrets.hpp"
#include "ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <kavro/channels.hpp>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <algorithm>
#include <array>
#include <stdexcept>
#include <type_traits>

#include <sys/socket.h>

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Upper bound of 8 MiB on what is read and thrown away after a 413 answer.
constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;
// Bounds the TLS handshake, each header and body read, and each response write.
constexpr auto kRequestTimeout = std::chrono::seconds(60);
// After a failed accept (out of descriptors, most often) the next one would fail at once too.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
// Doubling from 10 ms gives waits of 10, 20, 40, 80, 160, 320, 640 ms, then 1000 ms for every
// later failure.
constexpr auto kAcceptBackoffLast = std::chrono::milliseconds(1000);
// Descriptors kept free of connections: the database, its journal, logs, the listener.
constexpr std::size_t kReservedDescriptors = 32;

// The connection cap, lowered when the open-file limit would be reached first.
std::size_t connection_cap(std::size_t configured) {
  // Example: a soft limit of 1024 leaves 992. A configured 2000 becomes 992 and is logged; a
  // configured 500 stays 500. A limit of 32 or less gives 1.
  rlimit limit{};
  // If the limit cannot be read, or is unlimited, the configured value is used unchanged.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return configured;
  const auto available = limit.rlim_cur > kReservedDescriptors
                             ? static_cast<std::size_t>(limit.rlim_cur) - kReservedDescriptors
                             : std::size_t{1};
  if (available >= configured) return configured;
  log_line("connection cap lowered from " + std::to_string(configured) + " to " + std::to_string(available) +
           " by the open-file limit");
  return available;
}

asio::ip::address listen_address(const std::string& text) {
  // "localhost" maps to the IPv4 loopback only. Any other name fails make_address and throws.
  if (text == "localhost") return asio::ip::make_address("127.0.0.1");
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  if (ec) throw std::runtime_error("--listen needs an IP address, not \"" + text + "\"");
  return address;
}

// "/pairing?x=1" gives "/pairing". Without '?', find returns npos and the whole target is kept.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

tcp::acceptor open_acceptor(asio::io_context& io, const Config& config) {
  const tcp::endpoint endpoint(listen_address(config.address), config.port);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  // Lets a restarted service bind a port that still has connections in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  acceptor.bind(endpoint, ec);
  // Only a bind failure is turned into a message naming the address; open and listen throw their
  // own errors.
  if (ec) {
    throw std::runtime_error("cannot listen on " + config.address + ":" + std::to_string(config.port) + ": " +
                             ec.message());
  }
  acceptor.listen();
  return acceptor;
}

std::optional<ssl::context> tls_context(const Config& config) {
  // TLS is on only when a certificate is given; listen_refusal has already required the key as
  // well.
  if (config.tls_certificate.empty()) return std::nullopt;
  ssl::context context(ssl::context::tls_server);
  // Turning off SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 as the lowest version offered.
  // single_dh_use makes a new DH key for each handshake.
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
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
  // Any stream other than a plain beast::tcp_stream counts as TLS here.
  if constexpr (is_tls<Stream>) {
    // The close_notify exchange gets five seconds; its error is discarded through as_tuple.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  } else {
    boost::system::error_code ignored;
    // Closing only the send side makes the client see EOF after the last response, while the
    // socket can still be read afterwards for draining.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// Ends when the client has closed its end of the connection (or reset it), so the work for a
// request nobody waits for any more can be cancelled. Pipelined data is not a close: then it
// waits until cancelled.
asio::awaitable<void> peer_gone(tcp::socket& socket) {
  for (;;) {
    // Read readiness reports incoming data, an orderly close and a reset alike, so the peek below
    // tells them apart.
    auto [error] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    char byte = 0;
    boost::system::error_code peek_error;
    // MSG_PEEK leaves the byte in place for the HTTP parser, and MSG_DONTWAIT keeps the peek from
    // blocking the io thread.
    const auto size = socket.receive(asio::buffer(&byte, 1), MSG_PEEK | MSG_DONTWAIT, peek_error);
    // Readiness without data to take: wait again.
    if (peek_error == asio::error::would_block || peek_error == asio::error::try_again) continue;
    // A peek of 0 bytes means the client shut down its sending side; an error means a reset.
    if (peek_error || size == 0) co_return;
    // The data is pipelined input, not a close. Waiting on a timer set to the largest time point
    // never completes on its own, so the caller's other operation decides the result.
    asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
}

// The body is a single JSON object, {"error": message}, sent with the 413 and 415 answers.
Response plain_reply(http::status status, unsigned version, std::string_view message) {
  Response response{status, version};
  response.set(http::field::server, "kavro-service");
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.body() = nlohmann::json{{"error", message}}.dump();
  return response;
}

std::string lower(std::string text) {
  // Each char is cast to unsigned char first, since std::tolower is undefined for negative values
  // other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string origin_refusal(const std::string& origin) {
  const auto url = boost::urls::parse_absolute_uri(origin);
  const auto wrong = "\"" + origin + "\" is not an origin such as https://kavro.example.org or http://host:port";
  if (!url) return wrong;
  const auto scheme = url->scheme();
  if ((scheme != "http" && scheme != "https") || url->encoded_host().empty() || url->has_userinfo() ||
      url->has_query() || url->has_fragment() || !(url->encoded_path().empty() || url->encoded_path() == "/")) {
    return wrong;
  }
  return {};
}

std::string listen_refusal(const Config& config) {
  // Either both paths are given or neither; one alone is refused.
  if (config.tls_certificate.empty() != config.tls_key.empty()) {
    return "TLS needs both --tls-cert and --tls-key";
  }
  const auto address = listen_address(config.address);
  // A loopback address, a certificate or the explicit insecure flag is enough. A text that is not
  // an IP address throws inside listen_address.
  if (address.is_loopback() || !config.tls_certificate.empty() || config.insecure_listen) return {};
  return "refusing to listen on " + config.address +
         " without TLS: give --tls-cert and --tls-key, or --insecure-listen";
}

namespace {

// Origins compare in lower case without a trailing slash.
std::string normal_origin(std::string origin) {
  if (origin.ends_with('/')) origin.pop_back();
  return lower(std::move(origin));
}

// Throws on the first refusal. It returns the public and allowed origins normalized, so later
// comparisons are plain string equality.
Config checked(Config config) {
  if (const auto refusal = listen_refusal(config); !refusal.empty()) throw std::runtime_error(refusal);
  if (!config.public_origin.empty()) {
    if (const auto refusal = origin_refusal(config.public_origin); !refusal.empty()) {
      throw std::runtime_error("--public-origin: " + refusal);
    }
    config.public_origin = normal_origin(config.public_origin);
  }
  for (auto& origin : config.allowed_origins) {
    if (const auto refusal = origin_refusal(origin); !refusal.empty()) {
      throw std::runtime_error("--allowed-origin: " + refusal);
    }
    origin = normal_origin(origin);
  }
  return config;
}

}  // namespace

// Later entries read config_, tls_, acceptor_ and port_, so those members must be initialized
// before them. port_ comes from the bound socket: a configured port of 0 yields the port the
// system chose.
Service::Service(Config config, const Clock& clock)
    : config_(checked(std::move(config))),
      admin_token_(secrets::new_token()),
      tls_(tls_context(config_)),
      acceptor_(open_acceptor(io_, config_)),
      port_(acceptor_.local_endpoint().port()),
      max_connections_(connection_cap(std::max<std::size_t>(1, config_.limits.max_connections))),
      store_(config_.database),
      pairings_(store_, clock, config_.limits.max_pending_pairings),
      signin_(clock, admin_token_),
      gateway_(io_.get_executor(), pairings_, store_, clock, config_.fs_timeout, config_.limits),
      oauth_(store_.database(), signin_, clock,
             oauth::Settings{[this] { return public_origin(); }, tls_.has_value(),
                             oauth::FetchRules{config_.testing_client_metadata_ca}}),
      access_tokens_(store_, clock),
      api_(pairings_, gateway_, signin_, store_, access_tokens_, oauth_,
           ApiSettings{config_.email, tls_.has_value(), config_.limits}),
      authenticator_(access_tokens_, oauth_),
      mcp_(io_.get_executor(), store_, gateway_, authenticator_, clock, endpoint_settings()) {
  // The loop only starts running once run() drives io_.
  asio::co_spawn(io_, accept_loop(), asio::detached);
}

Service::~Service() = default;

std::string Service::origin() const {
  const auto address = acceptor_.local_endpoint().address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

// Without a configured public origin, the listener's own origin stands in.
std::string Service::public_origin() const { return config_.public_origin.empty() ? origin() : config_.public_origin; }

mcp::EndpointSettings Service::endpoint_settings() const {
  mcp::EndpointSettings settings;
  settings.public_origin = public_origin();
  settings.time_limit = config_.fs_timeout;
  const std::string port = std::to_string(port_);
  const std::string scheme = tls_ ? "https://" : "http://";
  // The listener origin, scheme plus "localhost:port" and the public origin come first, then each
  // configured extra, already normalized by checked.
  settings.allowed_origins = {lower(origin()), scheme + "localhost:" + port, lower(public_origin())};
  for (const auto& extra : config_.allowed_origins) settings.allowed_origins.push_back(extra);
  // A loopback listener answers only to its own names, so a rebound name cannot reach it.
  if (acceptor_.local_endpoint().address().is_loopback()) {
    settings.allowed_hosts = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
    if (!config_.public_origin.empty()) {
      // checked already parsed this origin successfully, so the result holds a value here.
      const auto url = boost::urls::parse_absolute_uri(config_.public_origin);
      const std::string host = lower(std::string(url->encoded_host_and_port()));
      settings.allowed_hosts.push_back(host);
      if (!url->has_port()) settings.allowed_hosts.push_back(host + (url->scheme() == "https" ? ":443" : ":80"));
    }
  }
  return settings;
}

// Each call issues a new link token.
std::string Service::signin_url() { return public_origin() + "/account/signin?token=" + signin_.issue_link_token(); }

// Blocks the calling thread until stop() runs or io_ runs out of work.
void Service::run() { io_.run(); }

void Service::stop() {
  // Posting makes the acceptor close on the io thread; posting to an io_context may be done from
  // any thread.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
  });
}

asio::awaitable<void> Service::accept_loop() {
  asio::steady_timer backoff_timer(io_);
  auto backoff = kAcceptBackoffFirst;
  long failures = 0;
  for (;;) {
    // Accepting stops while the cap is reached, so the open-connection count never exceeds
    // max_connections_.
    if (open_connections_ >= max_connections_) {
      // New clients wait in the listen backlog until a connection closes.
      log_line("connection limit of " + std::to_string(max_connections_) + " reached; accepting again when one closes");
      accept_paused_ = true;
      while (open_connections_ >= max_connections_ && acceptor_.is_open()) {
        // A timer set to the largest time point never fires by itself; only the cancel from a
        // finishing connection wakes the wait, after which the count is checked again.
        slot_free_.expires_at(asio::steady_timer::time_point::max());
        co_await slot_free_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      accept_paused_ = false;
    }
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // stop() closes the acceptor, which aborts the pending accept and ends the loop.
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (error) {
      // Only the first failure of a run is logged; the recovery line below reports how many there
      // were.
      if (failures++ == 0) log_line("accept failed: " + error.message() + "; backing off");
      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // A successful accept resets the wait to 10 ms.
      backoff = std::min(backoff * 2, kAcceptBackoffLast);
      continue;
    }
    if (failures > 0) {
      log_line("accepting again after " + std::to_string(failures) + " failed accepts");
      failures = 0;
    }
    backoff = kAcceptBackoffFirst;
    // The count rises before the spawn. The completion handler lowers it whether serve_socket
    // returns or throws, and the exception is dropped.
    ++open_connections_;
    asio::co_spawn(io_, serve_socket(std::move(socket)), [this](std::exception_ptr) {
      --open_connections_;
      // Wakes accept_loop if it is parked at the cap.
      slot_free_.cancel();
    });
  }
}

asio::awaitable<void> Service::serve_socket(tcp::socket socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  // remote_endpoint fails when the client is already gone; the peer text is then used only in
  // logs.
  const std::string peer = ec ? "unknown peer" : remote.address().to_string() + ":" + std::to_string(remote.port());
  log_line("connection from " + peer);
  beast::tcp_stream stream(std::move(socket));
  if (!tls_) {
    co_await serve(std::move(stream), peer);
    co_return;
  }
  ssl::stream<beast::tcp_stream> secure(std::move(stream), *tls_);
  // A client that stalls the handshake is dropped after kRequestTimeout.
  beast::get_lowest_layer(secure).expires_after(kRequestTimeout);
  auto [error] = co_await secure.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (error) {
    log_line("TLS handshake with " + peer + " failed: " + error.message());
    co_return;
  }
  co_await serve(std::move(secure), peer);
}

template <class Stream>
asio::awaitable<void> Service::serve(Stream stream, std::string peer) {
  // The buffer outlives one request, so bytes read past one request, such as pipelined requests,
  // feed the next parse.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The route's own limit applies once the header names the route.
    parser.body_limit(boost::none);
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    auto [header_error, header_size] =
        co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)header_size;
    if (header_error) break;
    const std::string path = path_of(parser.get().target());
    const auto limits = route_limits(parser.get().method(), path);
    parser.body_limit(limits.max_body_bytes);
    // A declared Content-Length over the limit is refused without reading the body. A chunked body
    // that grows too large is caught as body_limit further down.
    bool too_large = parser.content_length() && *parser.content_length() > limits.max_body_bytes;
    // is_done is already true for a request with no body.
    if (!too_large && !parser.is_done()) {
      // 100 Continue is sent only when the body will actually be read.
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
      auto response = plain_reply(http::status::payload_too_large, parser.get().version(),
                                  "request body larger than " + std::to_string(limits.max_body_bytes) + " bytes");
      log_line(std::string(parser.get().method_string()) + " " + path + " 413 from " + peer);
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      // Sends the TLS close_notify or the TCP half-close before draining, so the 413 is complete
      // on the client's side.
      co_await finish(stream);
      // A close with unread data would reset the connection before the client has read the
      // answer: read and drop what is still coming, within bounds.
      auto& lowest = beast::get_lowest_layer(stream);
      // Draining stops after five seconds, at EOF or error, or once at least 8 MiB has been read.
      lowest.expires_after(std::chrono::seconds(5));
      std::array<char, 65536> sink{};
      for (std::size_t drained = 0; drained < kMaxDrainBytes;) {
        auto [drain_error, size] =
            co_await lowest.socket().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (drain_error) break;
        drained += size;
      }
      co_return;
    }
    Request request = parser.release();
    if (websocket::is_upgrade(request)) {
      // The stream moves into upgrade, so this loop must end here.
      co_await upgrade(std::move(stream), std::move(request), std::move(path), std::move(peer));
      co_return;
    }
    // A route may take long, so no deadline runs while it works; for MCP routes answer watches the
    // peer instead.
    beast::get_lowest_layer(stream).expires_never();
    auto answered = co_await answer(stream, request, path, peer);
    if (!answered) {
      log_line(std::string(request.method_string()) + " " + path + " abandoned by " + peer);
      break;
    }
    Response response = std::move(*answered);
    log_line(std::string(request.method_string()) + " " + path + " " + std::to_string(response.result_int()) +
             " from " + peer);
    // Keep-alive follows the request, so a request that asks to close, or an HTTP/1.0 request
    // without keep-alive, ends the loop after this write.
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    auto [write_error, write_size] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)write_size;
    if (write_error || !response.keep_alive()) break;
  }
  // Reached after a read or write error, a non-keep-alive answer or an abandoned request.
  co_await finish(stream);
}

// The route's answer, or nothing when an MCP client went away before it was ready.
template <class Stream>
asio::awaitable<std::optional<Response>> Service::answer(Stream& stream, const Request& request,
                                                         const std::string& path, std::string_view peer) {
  using namespace asio::experimental::awaitable_operators;
  const auto limits = route_limits(request.method(), path);
  // A route that expects JSON refuses any other Content-Type with 415 before its handler runs.
  if (limits.json_body && !is_json_content_type(request[http::field::content_type])) {
    co_return plain_reply(http::status::unsupported_media_type, request.version(),
                          "the body must be sent as Content-Type: application/json");
  }
  // Routes other than MCP are answered by api_ without watching for the client going away.
  if (!mcp::Endpoint::serves(path)) co_return co_await api_.handle(request, peer);
  auto& socket = beast::get_lowest_layer(stream).socket();
  // The || operator runs both; the first to finish cancels the other. Index 0 holds the MCP
  // response, index 1 means the peer left.
  auto outcome = co_await (mcp_.handle(request) || peer_gone(socket));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

template <class Stream>
asio::awaitable<void> Service::upgrade(Stream stream, Request request, std::string path, std::string peer) {
  std::optional<Channel> channel;
  // Only the two channel paths are recognised. Another path gets 404; a channel path whose
  // credential admit rejects gets 401.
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
    co_await finish(stream);
    co_return;
  }
  // The session takes the stream; the connection lasts as long as run.
  auto session = std::make_shared<WsSession<Stream>>(std::move(stream), gateway_, device->id, *channel);
  co_await session->run(std::move(request));
}

}  // namespace service
