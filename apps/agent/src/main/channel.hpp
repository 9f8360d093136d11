#pragma once

#include <kavro/channels.hpp>
#include <string_view>

// The agent's two gateway channels, in this order.
enum class Channel { account, mcp };

// "account" or "mcp", as written in log lines and status files.
constexpr std::string_view display_name(Channel channel) {
  return channel == Channel::account ? kavro::account_channel_name : kavro::mcp_channel_name;
}
