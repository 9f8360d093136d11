#pragma once

#include <kavro/channels.hpp>
#include <string_view>

// The agent's two gateway channels, in this order.
using kavro::Channel;

// "account" or "mcp", as written in log lines and status files.
constexpr std::string_view display_name(Channel channel) { return kavro::channel_name(channel); }
