#pragma once

#include <QString>

// The agent's two gateway channels.
enum class Channel { account, mcp };

// The channel's name as the agent writes it in its status files: "account" or "mcp".
inline QString channelName(Channel channel) {
  return channel == Channel::mcp ? QStringLiteral("mcp") : QStringLiteral("account");
}
