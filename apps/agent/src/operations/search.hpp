#pragma once

#include <filesystem>
#include <kavro/operations.hpp>
#include <string_view>

#include "core/guard.hpp"
#include "core/outcome.hpp"

namespace operations {

inline constexpr int kSearchMaxDepth = kavro::search_max_depth;
inline constexpr std::size_t kSearchEntriesPerFolder = kavro::list_limit;
inline constexpr std::size_t kSearchMaxMatches = kavro::search_max_matches;

// `root`, `matches` and `maxDepth`: paths below the root whose names contain the query,
// compared in lower case. Depth first; links are neither matched nor followed; folders that
// cannot be read are skipped. The root is judged by `confinement` once opened, and each folder
// below it is opened from its parent without following a link.
Outcome search_names(const std::filesystem::path& root, std::string_view query, const Confinement& confinement);

}  // namespace operations
