#pragma once

#include <QString>

#include <kavro/channels.hpp>

#include "services/SharedText.hpp"

// The agent's two gateway channels.
using Channel = kavro::Channel;

// The channel's name as the agent writes it in its status files: "account" or "mcp".
inline QString channelName(Channel channel) { return sharedText(kavro::channel_name(channel)); }
