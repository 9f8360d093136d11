#pragma once

#include <string_view>

// The words of the access-policy file: the desktop app writes them, the agent reads them for
// every operation. {"allowedPaths":["/Users/me/Projects"],"mode":"restricted"}
namespace kavro {

namespace policy_member {
inline constexpr std::string_view mode = "mode";
inline constexpr std::string_view allowed_paths = "allowedPaths";  // used in restricted mode
}  // namespace policy_member

namespace access_mode {
inline constexpr std::string_view status_only = "status_only";
inline constexpr std::string_view full = "full";
inline constexpr std::string_view restricted = "restricted";
}  // namespace access_mode

}  // namespace kavro
