#pragma once

// The three looks of the particle orb, one per connection state shown to the user.
enum class OrbMode { disconnected, connecting, connected };

// Radians of rotation per second.
constexpr double speed(OrbMode mode) {
  switch (mode) {
    case OrbMode::connecting:
      return 1.72;
    case OrbMode::connected:
      return 0.92;
    case OrbMode::disconnected:
      break;
  }
  return 0.58;
}

// Minimum seconds between two frames.
constexpr double refreshInterval(OrbMode mode) {
  switch (mode) {
    case OrbMode::connecting:
      return 1.0 / 30.0;
    case OrbMode::connected:
      return 1.0 / 22.0;
    case OrbMode::disconnected:
      break;
  }
  return 0.05;
}
