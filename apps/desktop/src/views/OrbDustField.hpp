#pragma once

#include <cstdint>
#include <vector>

// One point of the orb's cloud, in the orb's own space (y points down the screen).
struct OrbDust {
  double x;
  double y;
  double z;
  double size;   // base diameter factor, 0.48 to 1.33
  double phase;  // radians, 0 to 2 pi
  double tint;   // colour selector, 0 to 1
};

namespace OrbDustField {

inline constexpr int kPointCount = 4100;
inline constexpr int kShellCount = 3350;  // points 0..3349 form the thin shell

// The cloud, generated on first use from a fixed sequence and shared for the life of the
// process. Safe to call from several threads at once; the list never changes afterwards.
const std::vector<OrbDust>& points();

// The same list, generated afresh (for checking that generation is repeatable).
std::vector<OrbDust> generate();

}  // namespace OrbDustField
