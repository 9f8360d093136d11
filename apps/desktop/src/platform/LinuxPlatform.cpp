// Platform on Linux and other systems without launchd: the launchctl stand-in carried with the
// app, GNOME's animation setting, and the pretty host name.

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include "platform/SettingQuery.hpp"
#include "services/Platform.hpp"

namespace {

class LinuxPlatform final : public Platform {
 public:
  bool reducesMotion() const override {
    // GNOME and desktops that share its settings schema turn animations off here.
    return SettingQuery::run(QStringLiteral("gsettings"),
                             {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
                              QStringLiteral("enable-animations")}) == QStringLiteral("false");
  }

  // PRETTY_HOSTNAME from /etc/machine-info, else the host name.
  QString computerName() const override {
    const QString pretty = prettyHostName();
    return pretty.isEmpty() ? QSysInfo::machineHostName() : pretty;
  }

  // No handler takes this address here, so the button does nothing visible; it is still the
  // address the button passes to the system.
  QUrl fullDiskAccessAddress() const override {
    return QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"));
  }

  // The stand-in sits beside the app in the build tree (test programs live one folder below
  // it) and in libexec/kavro after installation.
  QString launchctlProgram() const override {
    const QString appDir = QCoreApplication::applicationDirPath();
    const QString candidates[] = {appDir + "/launchctl", appDir + "/../launchctl",
                                  appDir + "/../libexec/kavro/launchctl"};
    for (const QString& candidate : candidates) {
      if (QFileInfo(candidate).isExecutable()) return QFileInfo(candidate).absoluteFilePath();
    }
    return candidates[0];
  }

  // Beside the app in the build tree, one level up for programs in a sub-folder (as in a
  // bundle's Contents/Resources), share/kavro after installation.
  QStringList resourceFolders() const override {
    const QString appDir = QCoreApplication::applicationDirPath();
    return {appDir + "/Resources", appDir + "/../Resources", appDir + "/../share/kavro/Resources"};
  }

 private:
  static QString prettyHostName() {
    QFile info(QStringLiteral("/etc/machine-info"));
    if (!info.open(QIODevice::ReadOnly)) return {};
    while (!info.atEnd()) {
      const QString line = QString::fromUtf8(info.readLine()).trimmed();
      if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME="))) continue;
      QString value = line.mid(16);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.mid(1, value.size() - 2);
      }
      return value.trimmed();
    }
    return {};
  }
};

}  // namespace

const Platform& Platform::native() {
  static const LinuxPlatform platform;
  return platform;
}
