#pragma once

#include "store/secrets.hpp"

#include <string>

namespace service {

// Rows are found by the first eight bytes of the hash and then compared in full in constant
// time, so the lookup never compares a secret with a variable-time comparison.
inline std::string lookup_key(const secrets::Digest& digest) { return secrets::hex(digest).substr(0, 16); }

}  // namespace service
