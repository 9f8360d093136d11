#pragma once

#include <QtGlobal>

// The time the desktop services judge freshness by. Tests install their own clock so
// nothing has to sleep; the default reads the system clock.
class Clock {
 public:
  virtual ~Clock() = default;

  // Whole seconds since 1970-01-01 00:00:00 UTC, fractions dropped.
  static qint64 currentSecondsSinceEpoch();

  // Installs `clock` for the whole process (not owned); nullptr restores the system clock.
  static void setInstance(const Clock* clock);

 protected:
  virtual qint64 secondsSinceEpoch() const;
};
