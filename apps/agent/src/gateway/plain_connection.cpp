/*
 * Wraps a connected TCP socket as an unencrypted WebSocket GatewayConnection.
 */
#include "gateway/transports.hpp"
#include "gateway/websocket_connection.hpp"

std::unique_ptr<GatewayConnection> plain_connection(boost::asio::ip::tcp::socket socket) {
  return std::make_unique<WebSocketConnection<boost::asio::ip::tcp::socket>>(std::move(socket));
}
