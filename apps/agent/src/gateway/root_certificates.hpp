#pragma once

#include <string_view>

// The public root certificate authorities, PEM, taken from the build machine's CA bundle when
// the agent is built.
std::string_view public_root_certificates();
