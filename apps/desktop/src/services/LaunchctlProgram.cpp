#include "services/LaunchctlProgram.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>

namespace LaunchctlProgram {
namespace {

QString platformDefault() {
#if defined(Q_OS_MACOS)
  return QStringLiteral("/bin/launchctl");
#else
  // The stand-in sits beside the app in the build tree (test programs live one folder below
  // it) and in libexec/kavro after installation.
  const QString appDir = QCoreApplication::applicationDirPath();
  const QString candidates[] = {appDir + "/launchctl", appDir + "/../launchctl",
                                appDir + "/../libexec/kavro/launchctl"};
  for (const QString& candidate : candidates) {
    if (QFileInfo(candidate).isExecutable()) return QFileInfo(candidate).absoluteFilePath();
  }
  return candidates[0];
#endif
}

}  // namespace

QString path() {
  const QString fromEnv = qEnvironmentVariable("KAVRO_LAUNCHCTL");
  if (!fromEnv.isEmpty()) return fromEnv;
  const QString fromSettings = QSettings().value("launchctl").toString();
  if (!fromSettings.isEmpty()) return fromSettings;
  return platformDefault();
}

}  // namespace LaunchctlProgram
