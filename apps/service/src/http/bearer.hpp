#pragma once

#include <cctype>
#include <optional>
#include <string_view>

namespace service {

// The credential of an "Authorization: Bearer <credential>" header, or nothing for another
// scheme or an empty credential. The scheme's name is case-insensitive (RFC 9110, 11.1).
inline std::optional<std::string_view> bearer_credential(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer ";
  if (authorization.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return std::nullopt;
  }
  return authorization.substr(scheme.size());
}

}  // namespace service
