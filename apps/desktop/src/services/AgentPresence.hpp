#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "services/Channel.hpp"

// The app's reading of one connection-status file that the agent writes
// (~/.config/kavro/connection-status.json and mcp-connection-status.json).
struct AgentPresence {
  bool connected = false;
  qint64 pid = 0;
  qint64 last_heartbeat = 0;
  std::optional<QString> channel;

  // Decodes the file's JSON; none when a required member is missing or of another type.
  static std::optional<AgentPresence> decode(const QByteArray& json);

  // The status file of a channel: mcp-connection-status.json or connection-status.json.
  static QString statusFile(Channel channel);

  // Whether `channel` is online for the agent process `expectedPid`: its file names that
  // process, says connected, belongs to that channel and its heartbeat is 0 to
  // kavro::status_fresh_for (48) seconds old by Clock. Reads the file; safe on any thread.
  static bool isRecent(std::optional<qint64> expectedPid, Channel channel);
};
