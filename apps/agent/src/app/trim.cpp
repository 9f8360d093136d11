/*
 * Trims Unicode white space from both ends of UTF-8 text by repeatedly matching whole encoded
 * characters from a fixed table, returning a view of the same bytes.
 */
#include "app/trim.hpp"

#include <array>

namespace {

// The Unicode White_Space characters, as UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::size_t leading(std::string_view text) {
  for (const auto space : kWhiteSpace)
    if (text.starts_with(space)) return space.size();
  return 0;
}

std::size_t trailing(std::string_view text) {
  for (const auto space : kWhiteSpace)
    if (text.ends_with(space)) return space.size();
  return 0;
}

}  // namespace

// Each pass removes one matched character, so " \t x\n" becomes "x" after three leading passes and
// one trailing pass; all-white text ends empty.
std::string_view trim_white_space(std::string_view text) {
  while (const auto n = leading(text)) text.remove_prefix(n);
  while (const auto n = trailing(text)) text.remove_suffix(n);
  return text;
}
