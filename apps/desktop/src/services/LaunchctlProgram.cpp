/*
 * Resolves the launchctl program in order: KAVRO_LAUNCHCTL, then the "launchctl" setting, then the
 * platform's own; an empty value falls through to the next.
 */
#include "services/LaunchctlProgram.hpp"

#include <QSettings>

#include "services/Platform.hpp"

namespace LaunchctlProgram {

QString path() {
  const QString fromEnv = qEnvironmentVariable("KAVRO_LAUNCHCTL");
  if (!fromEnv.isEmpty()) return fromEnv;
  const QString fromSettings = QSettings().value("launchctl").toString();
  if (!fromSettings.isEmpty()) return fromSettings;
  return Platform::native().launchctlProgram();
}

}  // namespace LaunchctlProgram
