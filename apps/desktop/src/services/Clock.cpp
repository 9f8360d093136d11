#include "services/Clock.hpp"

#include <QDateTime>

#include <atomic>

namespace {

const Clock g_systemClock;
std::atomic<const Clock*> g_clock{&g_systemClock};

}  // namespace

qint64 Clock::currentSecondsSinceEpoch() { return g_clock.load()->secondsSinceEpoch(); }

void Clock::setInstance(const Clock* clock) { g_clock.store(clock ? clock : &g_systemClock); }

qint64 Clock::secondsSinceEpoch() const {
  // Truncating division keeps whole seconds for times after the epoch.
  return QDateTime::currentMSecsSinceEpoch() / 1000;
}
