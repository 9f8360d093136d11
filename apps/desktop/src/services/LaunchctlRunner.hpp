#pragma once

#include <QString>
#include <QStringList>

#include "services/AppError.hpp"

// One run of the launchctl program (LaunchctlProgram::path()) and the error of a failed
// step. Blocks until the program exits: call it on a pool thread.
namespace LaunchctlRunner {

// A launchctl that has not finished by then is killed: a hung call must not hold a pool
// thread, and with it the app's quitting, for ever.
inline constexpr int kTimeoutMs = 30000;

// ok when it started and exited with status 0 within `timeoutMs`; text is standard output
// and standard error together (empty when not UTF-8, and empty when the call was killed for
// taking too long), or the reason it could not start.
struct Result {
  bool ok = false;
  QString text;
};
Result run(const QStringList& arguments, int timeoutMs = kTimeoutMs);

// The error of a failed step: its output, or "Unable to update connection." when it said
// nothing. Domain "Halvek", code 2.
AppError error(const QString& text);

}  // namespace LaunchctlRunner
