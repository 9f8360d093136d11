#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "gateway/tls.hpp"
#include "gateway/transports.hpp"
#include "gateway/websocket_connection.hpp"

namespace {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

class TlsConnection : public WebSocketConnection<TlsStream> {
 public:
  explicit TlsConnection(asio::ip::tcp::socket socket) : WebSocketConnection(std::move(socket), tls_context()) {}

  asio::awaitable<boost::system::error_code> secure(const std::string& host) override {
    auto& tls = socket_.next_layer();
    // SNI, then chain and host-name verification against the built-in authorities.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) co_return asio::error::invalid_argument;
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(host));
    auto [error] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
    co_return error;
  }
};

}  // namespace

std::unique_ptr<GatewayConnection> tls_connection(asio::ip::tcp::socket socket) {
  return std::make_unique<TlsConnection>(std::move(socket));
}
