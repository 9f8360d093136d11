#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/channel.hpp"
#include "gateway/connection.hpp"
#include "gateway/session.hpp"

class Interrupt;

// The session loop, from the open connection until the session ends: incoming frames,
// heartbeats, operation requests and their results, and the interrupt. Ends with success only
// after an interrupt; the connection is let go on the way out.
boost::asio::awaitable<SessionOutcome> serve(std::unique_ptr<GatewayConnection> connection, Channel channel,
                                             Interrupt& interrupt);
