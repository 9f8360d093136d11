#pragma once

#include <QDir>
#include <QString>

#include <string_view>

// The facts the app shares with the agent, the service and launchd (kavro/*.hpp) are UTF-8
// std::string_view; the app works in QString. The conversions, at that edge.
inline QString sharedText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The file `name` in `folder`, a folder relative to the user's home directory.
inline QString homeFile(std::string_view folder, std::string_view name) {
  return QDir::homePath() + '/' + sharedText(folder) + '/' + sharedText(name);
}
