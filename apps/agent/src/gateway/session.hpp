#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/channel.hpp"

class Interrupt;

// How a gateway session ended. `success` only after an interrupt; the three failure classes
// are told apart by the supervision loop, which logs one fixed line per class.
struct SessionOutcome {
  enum class Kind { success, refused, transport, session };
  Kind kind = Kind::success;
  int status = 0;  // the HTTP status of a refused handshake
};

inline SessionOutcome refused_handshake(int status) { return {SessionOutcome::Kind::refused, status}; }
inline SessionOutcome transport_failure() { return {SessionOutcome::Kind::transport}; }
inline SessionOutcome session_failure() { return {SessionOutcome::Kind::session}; }

// One WebSocket session of one channel, from the opening handshake to its end. Must run on a
// strand of its own.
boost::asio::awaitable<SessionOutcome> connect(std::string address, std::string credential, Channel channel,
                                               Interrupt& interrupt);
