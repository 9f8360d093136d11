#pragma once

#include <QString>

#include <kavro/channels.hpp>

#include "services/SharedText.hpp"

// The agent's two gateway channels.
enum class Channel { account, mcp };

// The channel's name as the agent writes it in its status files: "account" or "mcp".
inline QString channelName(Channel channel) {
  return sharedText(channel == Channel::mcp ? kavro::mcp_channel_name : kavro::account_channel_name);
}
