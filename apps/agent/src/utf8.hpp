#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace utf8 {

bool is_valid(std::string_view bytes);

// Replaces each ill-formed sequence (maximal subpart) with U+FFFD.
std::string lossy(std::string_view bytes);

// A path as text for the wire: its bytes, with U+FFFD for what is not UTF-8.
std::string path_text(const std::filesystem::path& path);

}  // namespace utf8
