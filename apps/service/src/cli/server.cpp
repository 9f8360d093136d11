/*
 * Builds the service and runs its connections on one io_context. The constructor checks the
 * configuration, opens the listener and the optional TLS context, derives origins and limits,
 * wires the stores, gateway, OAuth, API and MCP parts into one router, then queues accept_loop.
 * Each accepted socket goes to serve_socket, which counts it per peer, does any TLS handshake and
 * calls serve; a returned device channel keeps its connection slot until it ends. The counters
 * open_connections_, open_channels_ and answering_ wake the timers slot_free_ and settled_, which
 * accept_loop and finish_stopping wait on.
 */
#include "cli/server.hpp"

#include "account/pages.hpp"
#include "http/forwarded_peer.hpp"
#include "http/log.hpp"
#include "http/rate_limit.hpp"
#include "store/secrets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <sys/resource.h>
#include <algorithm>
#include <stdexcept>

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (out of descriptors, most often) the next one would fail at once too.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
// Each failure in a row doubles the wait: 10, 20, 40, … 640 ms, then 1280 is capped to 1000 ms; a
// successful accept resets it to 10 ms.
constexpr auto kAcceptBackoffLast = std::chrono::milliseconds(1000);
// Descriptors kept free of connections: the database, its journal, logs, the listener.
constexpr std::size_t kReservedDescriptors = 32;

// The connection cap, lowered when the open-file limit would be reached first.
std::size_t connection_cap(std::size_t configured) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return configured;
  // With a soft limit of 1024 descriptors, 992 remain; a configured cap of 4096 is then lowered to
  // 992 and logged. A limit of 32 or less still allows one connection, and an unreadable or
  // unlimited limit keeps the configured cap.
  const auto available = limit.rlim_cur > kReservedDescriptors
                             ? static_cast<std::size_t>(limit.rlim_cur) - kReservedDescriptors
                             : std::size_t{1};
  if (available >= configured) return configured;
  log_line("connection cap lowered from " + std::to_string(configured) + " to " + std::to_string(available) +
           " by the open-file limit");
  return available;
}

// An address as the peer's, IPv4 written as IPv4 when it arrives mapped into IPv6.
asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The first text that is not an address throws; each is stored in plain form because serve_socket
// and request_peer compare plain addresses against this list.
std::vector<asio::ip::address> proxy_addresses(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> addresses;
  for (const auto& text : texts) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) throw std::runtime_error("--trusted-proxy needs an IP address, not \"" + text + "\"");
    addresses.push_back(plain(address));
  }
  return addresses;
}

asio::ip::address listen_address(const std::string& text) {
  // "localhost" means IPv4 loopback only; any other host name is not resolved and throws.
  if (text == "localhost") return asio::ip::make_address("127.0.0.1");
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  if (ec) throw std::runtime_error("--listen needs an IP address, not \"" + text + "\"");
  return address;
}

tcp::acceptor open_acceptor(asio::io_context& io, const Config& config) {
  const tcp::endpoint endpoint(listen_address(config.address), config.port);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  // Lets a restarted service bind the port while connections of the previous process still linger
  // in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  acceptor.bind(endpoint, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + config.address + ":" + std::to_string(config.port) + ": " +
                             ec.message());
  }
  acceptor.listen();
  return acceptor;
}

std::optional<ssl::context> tls_context(const Config& config) {
  // listen_refusal has already required the key whenever a certificate is given. The options leave
  // TLS 1.2 and later as the only protocols a client can negotiate.
  if (config.tls_certificate.empty()) return std::nullopt;
  ssl::context context(ssl::context::tls_server);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  boost::system::error_code ec;
  context.use_certificate_chain_file(config.tls_certificate.string(), ec);
  if (ec) throw std::runtime_error("TLS certificate " + config.tls_certificate.string() + ": " + ec.message());
  context.use_private_key_file(config.tls_key.string(), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("TLS key " + config.tls_key.string() + ": " + ec.message());
  return context;
}

// Without --public-origin a loopback listener hands out the name a client used: its own address
// or "localhost".
Origins origins_of(const Config& config, bool tls, const tcp::acceptor& acceptor) {
  // The endpoint is read from the bound acceptor, so a configured port of 0 yields the port the
  // system chose; an IPv6 host is bracketed, as in [::1].
  const auto endpoint = acceptor.local_endpoint();
  const auto address = endpoint.address();
  const std::string own = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  const std::string scheme = tls ? "https" : "http";
  if (!config.public_origin.empty()) return Origins(config.public_origin);
  if (!address.is_loopback()) return Origins(scheme + "://" + own + ":" + std::to_string(endpoint.port()));
  return Origins(scheme, {own, "localhost"}, endpoint.port());
}

// On PostgreSQL the calls go to a database thread; a SQLite file answers inline.
DatabaseWork database_work(asio::io_context& io, const Config& config) {
  // A default DatabaseWork runs each call inline; the PostgreSQL one queues at most
  // max_waiting_database_calls.
  if (!Database::names_postgres(config.database.string())) return DatabaseWork();
  return DatabaseWork(io.get_executor(), config.limits.max_waiting_database_calls);
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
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
  // Checked in order: certificate and key together or neither; a loopback listener then needs
  // nothing else; any other address needs TLS or --insecure-listen, then --public-origin. A bad
  // --listen address throws from listen_address instead.
  if (config.tls_certificate.empty() != config.tls_key.empty()) {
    return "TLS needs both --tls-cert and --tls-key";
  }
  const auto address = listen_address(config.address);
  if (address.is_loopback()) return {};
  if (config.tls_certificate.empty() && !config.insecure_listen) {
    return "refusing to listen on " + config.address +
           " without TLS: give --tls-cert and --tls-key, or --insecure-listen";
  }
  // Every address handed out (the OAuth issuer and resource, sign-in addresses) would otherwise
  // name the listener's own address, such as 0.0.0.0, which no client can reach.
  if (config.public_origin.empty()) {
    return "refusing to listen on " + config.address +
           " without --public-origin: give the origin that browsers, devices and MCP clients reach, "
           "such as --public-origin https://kavro.example.org";
  }
  return {};
}

namespace {

// Origins compare in lower case without a trailing slash.
std::string normal_origin(std::string origin) {
  if (origin.ends_with('/')) origin.pop_back();
  return lower(std::move(origin));
}

Config checked(Config config) {
  // A refusal throws with the flag's name in front; every origin that passes is stored normalised,
  // so later comparisons need no further folding.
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

// Both connection limits are at least 1 even when configured as 0, and cluster_ exists only for a
// PostgreSQL database, so the gateway gets a null pointer on SQLite. The router's two admission
// functions serve routes needing an account or a token.
Service::Service(Config config, const Clock& clock)
    : config_(checked(std::move(config))),
      admin_token_(secrets::new_token()),
      tls_(tls_context(config_)),
      acceptor_(open_acceptor(io_, config_)),
      port_(acceptor_.local_endpoint().port()),
      origins_(origins_of(config_, tls_.has_value(), acceptor_)),
      max_connections_(connection_cap(std::max<std::size_t>(1, config_.limits.max_connections))),
      unauthenticated_(std::max<std::size_t>(1, config_.limits.max_unauthenticated_per_peer)),
      trusted_proxies_(proxy_addresses(config_.trusted_proxies)),
      store_(config_.database),
      database_work_(database_work(io_, config_)),
      activity_(std::make_unique<Store>(config_.database)),
      pairings_(store_, clock, config_.limits.max_pending_pairings),
      signin_(store_.database(), clock, admin_token_),
      cluster_(Database::names_postgres(config_.database.string())
                   ? std::make_unique<Cluster>(io_.get_executor(), config_.database.string())
                   : nullptr),
      gateway_(io_.get_executor(), pairings_, activity_, clock, config_.fs_timeout, config_.limits, cluster_.get()),
      oauth_(store_.database(), database_work_, signin_, clock, oauth_settings()),
      access_tokens_(store_, clock),
      api_(database_work_, pairings_, gateway_, signin_, store_, activity_, access_tokens_, oauth_,
           ApiSettings{config_.email, secure_cookies(), config_.limits}),
      authenticator_(access_tokens_, oauth_),
      mcp_(store_, database_work_, activity_, gateway_, authenticator_, clock, endpoint_settings()),
      router_({{Access::account, [this](const Request& header) { return api_.admit(header); }},
               {Access::token, [this](const Request& header) { return mcp_.gate(header); }}}) {
  // co_spawn only queues accept_loop: nothing is accepted until run() drives io_, by which time
  // every route has been added.
  router_.add(page_routes());
  router_.add(api_.routes());
  router_.add(oauth_.routes());
  router_.add(mcp_.routes());
  asio::co_spawn(io_, accept_loop(), asio::detached);
}

// The database thread may be running a call that uses the stores: it ends before they go.
Service::~Service() { database_work_.stop(); }

std::string Service::origin() const {
  const auto address = acceptor_.local_endpoint().address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string Service::public_origin() const { return origins_.home(); }

// Cookies are marked secure when TLS is served here or when the public origin is https, as when a
// proxy ends TLS in front of the service.
bool Service::secure_cookies() const { return tls_.has_value() || public_origin().starts_with("https://"); }

oauth::Settings Service::oauth_settings() const {
  const auto& limits = config_.limits;
  oauth::FetchRules fetch;
  fetch.testing_ca_file = config_.testing_client_metadata_ca;
  fetch.deadline = limits.metadata_fetch_deadline;
  fetch.max_concurrent = limits.max_metadata_fetches;
  return oauth::Settings{origins_, secure_cookies(),
                         oauth::ClientRules{std::move(fetch), limits.registration_burst,
                                            limits.registration_interval_seconds, limits.max_registered_clients},
                         limits.pending_authorizations_per_peer, limits.max_pending_authorizations};
}

mcp::EndpointSettings Service::endpoint_settings() const {
  mcp::EndpointSettings settings;
  settings.origins = origins_;
  settings.time_limit = config_.fs_timeout;
  const std::string port = std::to_string(port_);
  const std::string scheme = tls_ ? "https://" : "http://";
  // The listener's own origin and the public origin are lowered here; the extra allowed origins
  // were already normalised by checked.
  settings.allowed_origins = {lower(origin()), scheme + "localhost:" + port, lower(public_origin())};
  for (const auto& extra : config_.allowed_origins) settings.allowed_origins.push_back(extra);
  // A loopback listener answers only to its own names, so a rebound name cannot reach it.
  if (acceptor_.local_endpoint().address().is_loopback()) {
    settings.allowed_hosts = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
    if (!config_.public_origin.empty()) {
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

void Service::run() {
  // The io thread mark is set for exactly the duration of io_.run(), and cleared even when run
  // throws.
  struct Serving {
    Serving() { mark_io_thread(true); }
    ~Serving() { mark_io_thread(false); }
  } serving;
  io_.run();
}

void Service::stop() {
  // Posted so the acceptor is closed on the io thread; unlike shut_down it stops at once without
  // waiting for channels or answers.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
  });
}

void Service::shut_down() {
  asio::post(io_, [this] {
    // Only the first call does anything. Closing the acceptor ends accept_loop, and cancelling
    // slot_free_ wakes a loop paused at the connection cap so it sees the closed acceptor.
    if (shutting_down_) return;
    shutting_down_ = true;
    log_line("stopping: closing " + std::to_string(open_channels_) + " device channels");
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    slot_free_.cancel();
    gateway_.go_away();
    asio::co_spawn(io_, finish_stopping(), asio::detached);
  });
}

asio::awaitable<void> Service::finish_stopping() {
  const auto give_up = std::chrono::steady_clock::now() + kStopGrace;
  // settled() cancels the wait each time an answer or channel ends, so both counts are rechecked
  // at every such event and the wait is re-armed until the grace deadline.
  while ((open_channels_ > 0 || answering_ > 0) && std::chrono::steady_clock::now() < give_up) {
    settled_.expires_at(give_up);
    co_await settled_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (open_channels_ > 0 || answering_ > 0) {
    log_line("stopping after " + std::to_string(kStopGrace.count()) + " s with " + std::to_string(open_channels_) +
             " channels and " + std::to_string(answering_) + " answers still open");
  }
  io_.stop();
}

// Counts one request from its header until its loop pass ends; the destructor lets a stopping
// service notice when answering_ falls.
Service::Answering::Answering(Service& service) : service_(service) { ++service_.answering_; }

Service::Answering::~Answering() {
  --service_.answering_;
  service_.settled();
}

// Only finish_stopping waits on settled_, so outside a shutdown there is nothing to wake.
void Service::settled() {
  if (shutting_down_) settled_.cancel();
}

asio::awaitable<void> Service::accept_loop() {
  asio::steady_timer backoff_timer(io_);
  auto backoff = kAcceptBackoffFirst;
  long failures = 0;
  for (;;) {
    // Each release_connection cancels slot_free_, so the count is rechecked whenever a connection
    // closes; a closed acceptor also ends the wait.
    if (open_connections_ >= max_connections_) {
      // New clients wait in the listen backlog until a connection closes.
      log_line("connection limit of " + std::to_string(max_connections_) + " reached; accepting again when one closes");
      accept_paused_ = true;
      while (open_connections_ >= max_connections_ && acceptor_.is_open()) {
        slot_free_.expires_at(asio::steady_timer::time_point::max());
        co_await slot_free_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      accept_paused_ = false;
    }
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // A closed acceptor, from stop or shut_down, ends the loop even if the accept itself
    // succeeded.
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (error) {
      // Only the first failure of a run is logged; the rest are counted and reported when an
      // accept succeeds again.
      if (failures++ == 0) log_line("accept failed: " + error.message() + "; backing off");
      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      backoff = std::min(backoff * 2, kAcceptBackoffLast);
      continue;
    }
    if (failures > 0) {
      log_line("accepting again after " + std::to_string(failures) + " failed accepts");
      failures = 0;
    }
    backoff = kAcceptBackoffFirst;
    // Counted before serve_socket runs. The handler gives the slot back when serve_socket yields
    // no channel, which includes an exception, since the channel is then null, or once the
    // channel's run ends.
    ++open_connections_;
    // A device channel keeps the connection's place until it closes.
    asio::co_spawn(io_, serve_socket(std::move(socket)),
                   [this](std::exception_ptr, std::shared_ptr<DeviceChannel> channel) {
                     if (!channel) return release_connection();
                     ++open_channels_;
                     asio::co_spawn(io_, channel->run(), [this](std::exception_ptr) {
                       --open_channels_;
                       release_connection();
                       settled();
                     });
                   });
  }
}

void Service::release_connection() {
  --open_connections_;
  slot_free_.cancel();
}

asio::awaitable<std::shared_ptr<DeviceChannel>> Service::serve_socket(tcp::socket socket) {
  boost::system::error_code ec;
  // remote_endpoint fails when the peer has already gone; the connection is then logged as
  // "unknown peer" and never treated as a proxy.
  const auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? "unknown peer" : remote.address().to_string() + ":" + std::to_string(remote.port());
  // A trusted proxy's connections carry many clients: each request counts under the client
  // it forwards instead.
  auto ticket = unauthenticated_.ticket();
  const bool proxy = !ec && std::find(trusted_proxies_.begin(), trusted_proxies_.end(), plain(remote.address())) !=
                                trusted_proxies_.end();
  // Returning closes the socket, and the completion handler in accept_loop releases the connection
  // slot.
  if (!proxy && !ticket.count_under(PeerRateLimiter::peer_key(peer))) co_return nullptr;
  log_line("connection from " + peer);
  beast::tcp_stream stream(std::move(socket));
  // One deadline for the TLS handshake and the first request's header.
  stream.expires_after(std::chrono::seconds(config_.limits.header_timeout_seconds));
  // The TLS stream wraps this tcp_stream, so the deadline set above keeps running through the
  // handshake.
  if (!tls_) co_return co_await serve(std::move(stream), peer, std::move(ticket));
  ssl::stream<beast::tcp_stream> secure(std::move(stream), *tls_);
  auto [error] = co_await secure.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (error) {
    log_line("TLS handshake with " + peer + " failed: " + error.message());
    co_return nullptr;
  }
  co_return co_await serve(std::move(secure), peer, std::move(ticket));
}

// Forwarding headers are honoured only from a trusted proxy. "::1:5000" splits at its last colon
// into "::1"; "unknown peer" has no colon, fails to parse and stays as it is, as does a request
// whose proxy sent no forwarded client.
std::string Service::request_peer(const Request& header, const std::string& tcp_peer) const {
  if (trusted_proxies_.empty()) return tcp_peer;
  const auto colon = tcp_peer.rfind(':');
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(tcp_peer.substr(0, colon), ec);
  if (ec || std::find(trusted_proxies_.begin(), trusted_proxies_.end(), plain(address)) == trusted_proxies_.end()) {
    return tcp_peer;
  }
  return forwarded_peer(header).value_or(tcp_peer);
}

}  // namespace service
