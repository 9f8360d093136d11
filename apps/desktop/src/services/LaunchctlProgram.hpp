#pragma once

#include <QString>

// Which launchctl program the desktop runs. This is the app's one platform seam for
// launchd: macOS has /bin/launchctl; elsewhere the app ships a small stand-in beside itself.
// The environment variable KAVRO_LAUNCHCTL, else the QSettings key "launchctl", may name
// another program (tests use this for a recording fake).
namespace LaunchctlProgram {

QString path();

}  // namespace LaunchctlProgram
