#pragma once

#include <kavro/operations.hpp>

#include <array>
#include <string_view>

namespace service {

// Every scope a token or grant may hold, in their canonical order.
inline constexpr std::array<std::string_view, 3> kScopes{"files:read", "files:write", "shell"};

// The same, space-separated, as OAuth writes a scope.
inline constexpr std::string_view kScopeList = "files:read files:write shell";

// What a caller must hold to have a device carry out an operation that needs `access`.
constexpr std::string_view scope_for(kavro::Access access) {
  switch (access) {
    case kavro::Access::read:
      return kScopes[0];
    case kavro::Access::write:
    case kavro::Access::relocate:
      return kScopes[1];
    case kavro::Access::shell:
      return kScopes[2];
  }
  return kScopes[2];
}

namespace detail {
constexpr bool list_spells_the_scopes() {
  std::size_t at = 0;
  for (std::size_t i = 0; i < kScopes.size(); ++i) {
    if (i > 0 && kScopeList.substr(at++, 1) != " ") return false;
    if (kScopeList.substr(at, kScopes[i].size()) != kScopes[i]) return false;
    at += kScopes[i].size();
  }
  return at == kScopeList.size();
}
static_assert(list_spells_the_scopes());
}  // namespace detail

}  // namespace service
