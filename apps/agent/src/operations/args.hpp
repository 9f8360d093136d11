#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/outcome.hpp"
#include "operations/text_limit.hpp"

namespace operations {

// Byte limits of the string arguments.
inline constexpr std::size_t kMaxCommandBytes = kavro::max_command_bytes;
inline constexpr std::size_t kMaxPathBytes = kavro::max_path_bytes;
inline constexpr std::size_t kMaxQueryBytes = kavro::max_query_bytes;
// `content`, `old` and `new` take up to kMaxTextBytes (text_limit.hpp).

// The member's text, bounded and free of NUL and CR.
OrMessage<std::string> data_string(const nlohmann::json& request, const char* member, std::size_t max_bytes);

// The member as a path resolved against the home directory; ".." components are refused.
OrMessage<std::filesystem::path> path_arg(const nlohmann::json& request, const char* member,
                                          const std::filesystem::path& home);

}  // namespace operations
