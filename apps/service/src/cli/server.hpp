#pragma once

#include "account/api.hpp"
#include "store/database_work.hpp"
#include "cli/config.hpp"
#include "store/clock.hpp"
#include "gateway/cluster.hpp"
#include "gateway/gateway.hpp"
#include "http/limits.hpp"
#include "store/access_tokens.hpp"
#include "mcp/authenticator.hpp"
#include "mcp/endpoint.hpp"
#include "oauth/authorization_server.hpp"
#include "http/origins.hpp"
#include "pairing/pairing.hpp"
#include "http/peer_connections.hpp"
#include "http/router.hpp"
#include "store/signin.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <kavro/channels.hpp>
#include <kavro/operations.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace service {

// The whole service on one listener: HTTP routes, the account pages and the gateway's
// WebSocket endpoints, all on one I/O thread.
class Service {
 public:
  // Opens (or creates) the database and binds the listener; throws on failure.
  Service(Config config, const Clock& clock);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:8788" or "https://..." as browsers and the desktop app reach it.
  std::string origin() const;
  // The origin in the addresses the service hands out to people (sign-in addresses, the account
  // pages): --public-origin, else origin().
  std::string public_origin() const;
  // The origin in the addresses handed out to a request, by its Host header.
  const Origins& origins() const { return origins_; }
  // A fresh one-time sign-in address for the account pages.
  std::string signin_url();
  const std::string& admin_token() const { return admin_token_; }
  oauth::AuthorizationServer& authorization_server() { return oauth_; }
  boost::asio::io_context& io() { return io_; }
  // Lives on the I/O thread: touch it only from there (post to io()).
  Gateway& gateway() { return gateway_; }
  // Sockets being served now, and whether the listener waits for one of them to close.
  std::size_t open_connections() const { return open_connections_.load(); }
  bool accept_paused() const { return accept_paused_.load(); }

  // Serves until stop() or the end of shut_down(); call from one thread.
  void run();
  // Ends run() at once. Safe from any thread.
  void stop();
  // An orderly stop (SIGTERM): stops accepting, closes every device channel with a going-away
  // close so the devices reconnect at once (through the balancer, to another instance), fails
  // the operations still waiting for a device with a clear error, and ends run() once the
  // channels have closed and the answers being written are out, or after kStopGrace. Safe from
  // any thread; a second call while stopping does nothing.
  void shut_down();
  static constexpr auto kStopGrace = std::chrono::seconds(10);

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> finish_stopping();
  // A request is being answered from its header to its written answer, so an orderly stop
  // lets it finish.
  struct Answering {
    explicit Answering(Service& service);
    ~Answering();
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;
    Service& service_;
  };
  // Something an orderly stop waits for has ended.
  void settled();
  // A connection, or the device channel it became, has ended.
  void release_connection();
  // A connection's HTTP requests, one after another. When one of them opens a device channel,
  // the channel is handed back to run on its own, so that a channel open for days holds none
  // of the memory these coroutines needed.
  boost::asio::awaitable<std::shared_ptr<DeviceChannel>> serve_socket(boost::asio::ip::tcp::socket socket);
  // peer: "address:port" of the TCP peer; ticket: the connection's place among the
  // unauthenticated ones.
  template <class Stream>
  boost::asio::awaitable<std::shared_ptr<DeviceChannel>> serve(Stream stream, std::string peer,
                                                               UnauthenticatedConnections::Ticket ticket);
  template <class Stream>
  boost::asio::awaitable<std::optional<Response>> answer(Stream& stream, const Route& route, const RouteCall& call,
                                                         const std::string& path);
  // The request's peer: behind a trusted proxy the address it forwards, else the TCP peer.
  std::string request_peer(const Request& header, const std::string& tcp_peer) const;
  mcp::EndpointSettings endpoint_settings() const;
  oauth::Settings oauth_settings() const;
  // Cookies get the Secure attribute when browsers reach the service over https.
  bool secure_cookies() const;
  // The device channel an upgrade request opens, or nothing once it has been refused.
  template <class Stream>
  boost::asio::awaitable<std::shared_ptr<DeviceChannel>> upgrade(Stream stream, Request request, std::string path,
                                                                 std::string peer,
                                                                 UnauthenticatedConnections::Ticket& ticket);

  boost::asio::io_context io_{1};
  Config config_;
  std::string admin_token_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  Origins origins_;
  std::size_t max_connections_ = 0;
  std::atomic<std::size_t> open_connections_{0};
  std::atomic<bool> accept_paused_{false};
  boost::asio::steady_timer slot_free_{io_};
  std::size_t open_channels_ = 0;
  std::size_t answering_ = 0;
  bool shutting_down_ = false;
  boost::asio::steady_timer settled_{io_};
  UnauthenticatedConnections unauthenticated_;
  std::vector<boost::asio::ip::address> trusted_proxies_;
  Store store_;
  // Every database call a request makes goes through it (the stores' connection is its own).
  DatabaseWork database_work_;
  // Tool calls and last-seen times, written off the I/O thread on a connection of their own.
  ActivityWriter activity_;
  Pairings pairings_;
  SignIn signin_;
  // On a shared PostgreSQL database: this instance among the others; null on SQLite.
  std::unique_ptr<Cluster> cluster_;
  Gateway gateway_;
  oauth::AuthorizationServer oauth_;
  mcp::AccessTokens access_tokens_;
  Api api_;
  mcp::Authenticator authenticator_;
  mcp::Endpoint mcp_;
  // Every HTTP route above, with the callers they admit.
  Router router_;
};

}  // namespace service
