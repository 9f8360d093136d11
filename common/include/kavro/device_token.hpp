#pragma once

#include <cstddef>
#include <string_view>

namespace kavro {

// Every credential the service issues starts with this prefix, followed by 43 URL-safe
// base64 characters (32 random bytes). The desktop app checks the form and masks it in logs.
inline constexpr std::string_view device_token_prefix = "kvr_dev_";
inline constexpr std::size_t device_token_random_chars = 43;
inline constexpr std::size_t device_token_length = device_token_prefix.size() + device_token_random_chars;

static_assert(device_token_prefix.size() == 8);
static_assert(device_token_length == 51);

}  // namespace kavro
