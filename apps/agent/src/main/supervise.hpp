#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "main/channel.hpp"

class Interrupt;

// The back-off after a failed session, in seconds: 1, 2, 4, 8, 16, then 30 for ever.
long next_retry_delay(long delay);

// The log line for a session failure (none for success).
std::string failure_line(Channel channel, const struct SessionOutcome& outcome);

// Keeps one channel alive: sessions one after another with a growing wait between them,
// until an interrupt. Must run on a strand of its own.
boost::asio::awaitable<void> reconnect(std::string address, std::string credential, Channel channel,
                                       Interrupt& interrupt);
