#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>

#include "services/Platform.hpp"

// The system as a test wants it: the reduce-motion setting is a switch the test flips (and
// counts the reads of, which come from pool threads), the computer has a fixed name, and the
// programs and resources the app carries are where the real platform finds them.
class ScriptedPlatform final : public Platform {
 public:
  std::atomic<bool> reduceMotion{false};
  mutable std::atomic<int> motionReads{0};
  QString name = QStringLiteral("Test Mac");

  bool reducesMotion() const override {
    ++motionReads;
    return reduceMotion.load();
  }
  QString computerName() const override { return name; }
  QUrl fullDiskAccessAddress() const override { return Platform::native().fullDiskAccessAddress(); }
  QString launchctlProgram() const override { return Platform::native().launchctlProgram(); }
  QStringList resourceFolders() const override { return Platform::native().resourceFolders(); }
};
