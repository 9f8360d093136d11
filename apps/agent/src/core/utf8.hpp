#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace utf8 {

bool is_valid(std::string_view bytes);

// Replaces each ill-formed sequence (maximal subpart) with U+FFFD.
std::string lossy(std::string_view bytes);

// A path as text for the wire: its bytes, with U+FFFD for what is not UTF-8.
std::string path_text(const std::filesystem::path& path);

// The UTF-8 bytes of U+FFFD, which stand for each ill-formed sequence.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at` (below `bytes.size()`), or 0 with `bad`
// set to the length of the maximal subpart that has to be replaced (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t& bad);

// The end of the run of ASCII bytes that starts at `at`, read eight bytes at a time.
std::size_t ascii_run_end(std::string_view bytes, std::size_t at);

}  // namespace utf8
