#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/channel.hpp"

// One small JSON file per channel that tells the desktop app the channel is up. It exists only
// while a session of that channel has been acknowledged by the gateway.
namespace connection_status {

// The channel's file: the override variable when set, else ~/.config/kavro/<name>; nothing
// without either. Decided anew at every call.
std::optional<std::filesystem::path> path(Channel channel);

// Writes the file for this acknowledgment atomically (synchronised temporary file, then
// rename). Returns the first failure; a written file always is complete.
std::error_code connected(Channel channel);

// Removes the file; every failure is ignored.
void disconnected(Channel channel);

// The temporary name used by `connected`: the location's extension replaced by
// "tmp-<pid>-<channel>".
std::filesystem::path temporary_path(const std::filesystem::path& location, Channel channel, long pid);

}  // namespace connection_status
