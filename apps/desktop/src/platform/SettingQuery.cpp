/*
 * Looks the program up on the search path, runs it, and keeps its output only when it exits
 * normally with code zero within 1.5 seconds.
 */
#include "platform/SettingQuery.hpp"

#include <QProcess>
#include <QStandardPaths>

namespace SettingQuery {

QString run(const QString& program, const QStringList& arguments) {
  const QString path = QStandardPaths::findExecutable(program);
  if (path.isEmpty()) return {};
  QProcess process;
  process.start(path, arguments);
  if (!process.waitForFinished(1500) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    // A process that timed out may still be running, so it is killed and given up to 200 ms to end
    // before the QProcess goes out of scope.
    process.kill();
    process.waitForFinished(200);
    return {};
  }
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

}  // namespace SettingQuery
