#pragma once

#include <cstddef>
#include <string_view>

namespace kavro {

// An operation request's "id": a UUID in its text form, which the answer repeats.
inline constexpr std::size_t request_id_bytes = 36;

// 36 characters of hexadecimal digits (either case) and '-'.
bool is_valid_request_id(std::string_view id);

}  // namespace kavro
