/*
 * Checks and repairs UTF-8. ascii_run_end skips plain ASCII quickly, and sequence_length judges
 * one multi-byte sequence against the well-formed byte ranges, reporting how many bytes to replace
 * when it fails. is_valid and lossy alternate between the two, and path_text applies lossy to a
 * path's native bytes.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace utf8 {

std::size_t sequence_length(std::string_view s, std::size_t at, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  bad = 1;
  if (lead < 0x80) return 1;

  std::size_t need = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  // Leads 0x80–0xC1 and 0xF5–0xFF fall to the else branch and give 0 with bad 1. The narrowed
  // second-byte ranges refuse overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
  // (F4): "E0 80" fails at its second byte.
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
    // Input ending inside a sequence replaces the lead and the k-1 bytes already accepted as one
    // unit: "E2 82" at the end gives bad 2.
    if (at + k >= s.size()) {
      bad = k;
      return 0;
    }
    const std::uint8_t b = byte(at + k);
    const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) {
      // The offending byte is left out of the subpart, so it is read again as a possible lead: "E2
      // 41" gives bad 1 and keeps the "A".
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

std::size_t ascii_run_end(std::string_view bytes, std::size_t at) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (at + sizeof(std::uint64_t) <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    // Any byte with its high bit set ends the word loop, and the byte loop below then finds it
    // exactly.
    if ((word & kHighBits) != 0) break;
    at += sizeof word;
  }
  while (at < bytes.size() && static_cast<std::uint8_t>(bytes[at]) < 0x80) ++at;
  return at;
}

bool is_valid(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = ascii_run_end(bytes, 0); i < bytes.size(); i = ascii_run_end(bytes, i)) {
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
    const std::size_t plain = ascii_run_end(bytes, i);
    out.append(bytes, i, plain - i);
    i = plain;
    if (i == bytes.size()) break;
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      // The whole maximal subpart becomes one U+FFFD.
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
