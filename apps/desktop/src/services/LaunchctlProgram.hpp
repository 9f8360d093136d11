#pragma once

#include <QString>

// Which launchctl program the desktop runs. This is the app's one seam for launchd: the
// platform's program (Platform::launchctlProgram: /bin/launchctl on macOS, elsewhere the small
// stand-in the app carries).
// The environment variable KAVRO_LAUNCHCTL, else the QSettings key "launchctl", may name
// another program (tests use this for a recording fake).
namespace LaunchctlProgram {

QString path();

}  // namespace LaunchctlProgram
