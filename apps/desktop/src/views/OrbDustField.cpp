#include "views/OrbDustField.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace OrbDustField {
namespace {

// 64-bit linear congruential generator with the multiplier and increment of Knuth's MMIX,
// wrapping modulo 2^64, from a fixed seed so that every launch draws the same cloud.
class DustRandom {
 public:
  std::uint64_t next() {
    m_state = m_state * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
    return m_state;
  }

 private:
  std::uint64_t m_state = 0x51eaf03958acd21bULL;
};

// The top 53 bits as a number in [0, 1).
double unit(std::uint64_t r) { return static_cast<double>(r >> 11) * 0x1.0p-53; }

}  // namespace

std::vector<OrbDust> generate() {
  DustRandom random;
  std::vector<OrbDust> result;
  result.reserve(kPointCount);
  for (int i = 0; i < kPointCount; ++i) {
    const std::uint64_t r1 = random.next();
    const std::uint64_t r2 = random.next();
    const std::uint64_t r3 = random.next();
    // Shell points sit just under the surface; the rest fill the inside uniformly by volume.
    const double rad = i < kShellCount ? 0.93 + 0.08 * unit(r3) : 0.94 * std::cbrt(unit(r3));
    const double yUnit = 2.0 * unit(r1) - 1.0;
    const double rho = std::sqrt(std::max(1.0 - yUnit * yUnit, 0.0));
    const double theta = 2.0 * std::numbers::pi * unit(r2);
    OrbDust dust;
    dust.x = std::cos(theta) * rho * rad;
    dust.y = yUnit * rad;
    dust.z = std::sin(theta) * rho * rad;
    dust.size = 0.48 + 0.85 * unit(random.next());
    dust.phase = 2.0 * std::numbers::pi * unit(random.next());
    dust.tint = unit(random.next());
    result.push_back(dust);
  }
  return result;
}

const std::vector<OrbDust>& points() {
  // A function-local static is initialised exactly once, even under concurrent first use.
  static const std::vector<OrbDust> field = generate();
  return field;
}

}  // namespace OrbDustField
