/*
 * Finds the computer's user-visible name: on macOS from scutil's output, elsewhere from
 * PRETTY_HOSTNAME in /etc/machine-info, falling back to the host name when these give nothing.
 */
#include "services/ComputerName.hpp"

#include <QFile>
#include <QProcess>
#include <QSysInfo>

namespace ComputerName {
namespace {

#if defined(Q_OS_MACOS)
QString platformName() {
  QProcess scutil;
  scutil.start(QStringLiteral("/usr/sbin/scutil"), {QStringLiteral("--get"), QStringLiteral("ComputerName")});
  // A run longer than two seconds, or a non-zero exit, yields an empty name, and system() then
  // uses the host name.
  if (!scutil.waitForFinished(2000) || scutil.exitCode() != 0) return {};
  return QString::fromUtf8(scutil.readAllStandardOutput()).trimmed();
}
#else
QString platformName() {
  QFile info(QStringLiteral("/etc/machine-info"));
  if (!info.open(QIODevice::ReadOnly)) return {};
  while (!info.atEnd()) {
    const QString line = QString::fromUtf8(info.readLine()).trimmed();
    if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME="))) continue;
    // Skips the 16 characters of the "PRETTY_HOSTNAME=" prefix.
    QString value = line.mid(16);
    // Quotes are removed only when the same quote ends the value: "My Mac" in double quotes
    // becomes My Mac, but a lone leading quote stays.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.mid(1, value.size() - 2);
    }
    return value.trimmed();
  }
  return {};
}
#endif

}  // namespace

QString system() {
  const QString name = platformName();
  return name.isEmpty() ? QSysInfo::machineHostName() : name;
}

}  // namespace ComputerName
