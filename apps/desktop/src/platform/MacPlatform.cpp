// Platform on macOS: launchd's own launchctl, the accessibility defaults, and the Sharing name.

#include <QCoreApplication>
#include <QProcess>

#include "platform/SettingQuery.hpp"
#include "services/Platform.hpp"

namespace {

class MacPlatform final : public Platform {
 public:
  bool reducesMotion() const override {
    return SettingQuery::run(QStringLiteral("defaults"),
                             {QStringLiteral("read"), QStringLiteral("com.apple.universalaccess"),
                              QStringLiteral("reduceMotion")}) == QStringLiteral("1");
  }

  // The Sharing name (scutil --get ComputerName).
  QString computerName() const override {
    QProcess scutil;
    scutil.start(QStringLiteral("/usr/sbin/scutil"), {QStringLiteral("--get"), QStringLiteral("ComputerName")});
    if (!scutil.waitForFinished(2000) || scutil.exitCode() != 0) return {};
    return QString::fromUtf8(scutil.readAllStandardOutput()).trimmed();
  }

  QUrl fullDiskAccessAddress() const override {
    return QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"));
  }

  QString launchctlProgram() const override { return QStringLiteral("/bin/launchctl"); }

  // The bundle's Contents/Resources (one level up from Contents/MacOS), then beside the app.
  QStringList resourceFolders() const override {
    const QString appDir = QCoreApplication::applicationDirPath();
    return {appDir + "/Resources", appDir + "/../Resources", appDir + "/../share/kavro/Resources"};
  }
};

}  // namespace

const Platform& Platform::native() {
  static const MacPlatform platform;
  return platform;
}
