#include "views/PlatformMotion.hpp"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace PlatformMotion {
namespace {

// Runs a short settings query and returns its trimmed standard output, or an empty string.
QString querySetting(const QString& program, const QStringList& arguments) {
  const QString path = QStandardPaths::findExecutable(program);
  if (path.isEmpty()) return {};
  QProcess process;
  process.start(path, arguments);
  if (!process.waitForFinished(1500) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    process.kill();
    process.waitForFinished(200);
    return {};
  }
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

bool querySystem() {
#if defined(Q_OS_MACOS)
  return querySetting(QStringLiteral("defaults"), {QStringLiteral("read"), QStringLiteral("com.apple.universalaccess"),
                                                   QStringLiteral("reduceMotion")}) == QStringLiteral("1");
#else
  // GNOME and desktops that share its settings schema turn animations off here.
  return querySetting(QStringLiteral("gsettings"),
                      {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
                       QStringLiteral("enable-animations")}) == QStringLiteral("false");
#endif
}

}  // namespace

bool systemReducesMotion() {
  static const bool reduce = querySystem();
  return reduce;
}

bool readSystemSetting() { return querySystem(); }

}  // namespace PlatformMotion
