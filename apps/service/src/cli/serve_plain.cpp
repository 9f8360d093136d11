// Connections without TLS.
#include "cli/serve_connection.hpp"

namespace service {

// Instantiates serve for plain TCP streams, whose device channels get a bare socket from upgrade.
template boost::asio::awaitable<std::shared_ptr<DeviceChannel>> Service::serve(boost::beast::tcp_stream stream, std::string peer,
                                                     UnauthenticatedConnections::Ticket ticket);

}  // namespace service
