#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "main/channel.hpp"

class Interrupt;

// How a gateway session ended. `success` only after an interrupt; the three failure classes
// are told apart by the supervision loop, which logs one fixed line per class.
struct SessionOutcome {
  enum class Kind { success, refused, transport, session };
  Kind kind = Kind::success;
  int status = 0;  // the HTTP status of a refused handshake
};

// The largest incoming message accepted. The largest valid request carries 64 KiB of content,
// or an `old` and a `new` of 64 KiB each, which JSON escaping can make up to six times larger.
inline constexpr std::size_t kMaxIncomingMessageBytes = 1024 * 1024;

// One WebSocket session of one channel, from the opening handshake to its end. Must run on a
// strand of its own.
boost::asio::awaitable<SessionOutcome> connect(std::string address, std::string credential, Channel channel,
                                               Interrupt& interrupt);
