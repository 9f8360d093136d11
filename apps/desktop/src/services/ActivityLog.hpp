#pragma once

#include <QString>

// The recent output of the agent, as the activity drawer shows it: the tails of the two log
// files that launchd writes, each under a "[file name]" line, with device credentials and
// bearer tokens masked, at most 16000 user-perceived characters. Never fails.
namespace ActivityLog {

inline constexpr qint64 kTailBytes = 12000;
inline constexpr int kMaxCharacters = 16000;

// ~/Library/Logs
QString logFolder();

QString loadActivity();

// The masking step alone: credentials with the service's prefix and "Bearer <token>" (any case,
// any white space between) become "[REDACTED]".
QString mask(const QString& text);

}  // namespace ActivityLog
