#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "gateway/connection.hpp"
#include "gateway/session.hpp"

class Interrupt;

// An opened connection, or, without one, how the session ended instead.
struct Opened {
  std::unique_ptr<GatewayConnection> connection;
  SessionOutcome outcome;
};

// The opening of a session: the address and the credential checked, the name resolved, the
// TCP connection, TLS for wss://, and the WebSocket upgrade. Bounded in time as a whole, and
// ended by an interrupt, which makes it end in order (success).
boost::asio::awaitable<Opened> open_connection(const std::string& address, const std::string& credential,
                                               Interrupt& interrupt);
