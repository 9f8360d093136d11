/*
 * Checks and repairs UTF-8 by stepping through the input one sequence at a time with
 * sequence_length, which both public functions share. is_valid fails at the first ill-formed
 * sequence. lossy writes the replacement for each maximal ill-formed subpart and resumes after it.
 * path_text runs lossy over a path's native bytes.
 */
#include "utf8.hpp"

#include <cstdint>

namespace utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or 0 with `bad` set to the length of
// the maximal subpart that has to be replaced (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t at, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  bad = 1;
  if (lead < 0x80) return 1;

  std::size_t need = 0;
  // Only the second byte has a range that depends on the lead byte. It is what rejects overlong
  // forms (leads 0xE0 and 0xF0), surrogates (lead 0xED) and values past U+10FFFF (lead 0xF4).
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }

  for (std::size_t k = 1; k <= need; ++k) {
    // Input that ends mid-sequence counts as ill-formed. For the bytes E2 82 at the end, k reaches
    // 2 past the end, so bad is 2 and lossy replaces both bytes with one replacement.
    if (at + k >= s.size()) {
      bad = k;
      return 0;
    }
    const std::uint8_t b = byte(at + k);
    const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy(path.native()); }

}  // namespace utf8
