#pragma once

// The desktop's "reduce motion" accessibility setting. This is the one place that knows
// where each platform keeps it.
namespace PlatformMotion {

// Read once, on first call; false where the platform has no such setting.
bool systemReducesMotion();

}  // namespace PlatformMotion
