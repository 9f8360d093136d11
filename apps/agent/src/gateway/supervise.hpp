#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/channel.hpp"

class Interrupt;

// Keeps one channel alive: sessions one after another with a growing wait between them,
// until an interrupt. Must run on a strand of its own.
boost::asio::awaitable<void> reconnect(std::string address, std::string credential, Channel channel,
                                       Interrupt& interrupt);
