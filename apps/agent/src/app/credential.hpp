#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "app/startup_error.hpp"

// The device credential: from the file named by KAVRO_DEVICE_TOKEN_FILE when that is set,
// else from KAVRO_DEVICE_TOKEN. Read once at start-up.
std::variant<std::string, StartupError> token();

// --- For the fuzz target: the rule that `token` applies, on its own.
// After trimming: 32 to 256 bytes, all ASCII, no white space.
bool is_valid_credential(std::string_view credential);
