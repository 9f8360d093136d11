#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "gateway/connection.hpp"

// The two transports of a gateway connection, each over a connected TCP socket.
std::unique_ptr<GatewayConnection> plain_connection(boost::asio::ip::tcp::socket socket);  // ws://
std::unique_ptr<GatewayConnection> tls_connection(boost::asio::ip::tcp::socket socket);    // wss://
