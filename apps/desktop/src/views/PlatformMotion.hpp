#pragma once

// The desktop's "reduce motion" accessibility setting. This is the one place that knows
// where each platform keeps it.
namespace PlatformMotion {

// Read once, on first call; false where the platform has no such setting.
bool systemReducesMotion();
// Reads the setting now (it may change while the app runs). Blocks for up to 1.5 seconds on
// a settings query: call it on a pool thread.
bool readSystemSetting();

}  // namespace PlatformMotion
