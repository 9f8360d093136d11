#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// What the app asks of the operating system, in one place: one implementation per system,
// chosen by the build (platform/LinuxPlatform.cpp, platform/MacPlatform.cpp). The app's
// composition root (KavroSimpleApp) hands one Platform to the DesktopSession; tests give it a
// scripted one.
class Platform {
 public:
  Platform() = default;
  virtual ~Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The desktop's "reduce motion" accessibility setting, read now (it may change while the
  // app runs); false where the system has none. May block for a moment on a settings query:
  // call it on a pool thread.
  virtual bool reducesMotion() const = 0;
  // The computer's user-visible name; empty when the system reports none.
  virtual QString computerName() const = 0;
  // The address that opens the system's Full Disk Access settings.
  virtual QUrl fullDiskAccessAddress() const = 0;
  // The launchctl program that drives the agent's job when none is configured.
  virtual QString launchctlProgram() const = 0;
  // The folders that may hold the app's resources (the agent it carries), in the order tried.
  virtual QStringList resourceFolders() const = 0;

  // The implementation for the system this app was built for.
  static const Platform& native();
};
