// Connections over TLS.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "cli/serve_connection.hpp"

namespace service {

// Instantiates serve for TLS over a beast tcp_stream; the ssl headers let a device's WebSocket
// session run on the TLS stream itself.
template boost::asio::awaitable<std::shared_ptr<DeviceChannel>> Service::serve(boost::asio::ssl::stream<boost::beast::tcp_stream> stream,
                                                     std::string peer,
                                                     UnauthenticatedConnections::Ticket ticket);

}  // namespace service
