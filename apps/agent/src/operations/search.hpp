#pragma once

#include <filesystem>
#include <string_view>

#include "operations/outcome.hpp"

namespace operations {

inline constexpr int kSearchMaxDepth = 4;
inline constexpr std::size_t kSearchEntriesPerFolder = 200;
inline constexpr std::size_t kSearchMaxMatches = 100;

// `root`, `matches` and `maxDepth`: paths below the root whose names contain the query,
// compared in lower case. Depth first; links are neither matched nor followed; folders that
// cannot be read are skipped.
Outcome search_names(const std::filesystem::path& root, std::string_view query);

}  // namespace operations
