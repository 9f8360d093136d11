/*
 * Writes JSON text by hand, aiming at the same bytes as nlohmann's compact dump with the replace
 * handler. append_json walks the value recursively: objects and arrays are written member by
 * member, strings go to append_json_string, and integers go through to_chars. Every other kind is
 * left to nlohmann's own dump. Strings are copied in runs of plain bytes found eight at a time;
 * only quotes, backslashes, control bytes and non-ASCII sequences are handled one by one.
 */
#include "core/json_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/utf8.hpp"

namespace {

// Whether each eight bytes of a word can be copied as they are: ASCII from the space up,
// neither a quotation mark nor a backslash.
bool word_is_plain(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighBits) != 0; };
  // Any byte with its high bit set is non-ASCII and ends the word here; the two borrow tests below
  // are exact only once every byte is below 0x80.
  if ((word & kHighBits) != 0) return false;
  // Subtracting 0x20 from a byte below 0x20 wraps it past zero and sets its high bit, while ~word
  // keeps that bit set; for example, 0x0A becomes 0xEA.
  if (((word - kOnes * 0x20) & ~word & kHighBits) != 0) return false;  // a byte below 0x20
  // XOR with a repeated quotation mark turns each quotation-mark byte into zero, so has_zero_byte
  // finds it; the same goes for the backslash.
  return !has_zero_byte(word ^ (kOnes * '"')) && !has_zero_byte(word ^ (kOnes * '\\'));
}

constexpr bool byte_is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Gives the first index at or after `at` that needs handling, or the size. For 11 plain bytes, the
// word at 0 passes, at becomes 8, no full word is left, and the byte loop runs on to 11.
std::size_t plain_run_end(std::string_view text, std::size_t at) {
  while (at + sizeof(std::uint64_t) <= text.size()) {
    std::uint64_t word;
    // memcpy reads an unaligned word without undefined behaviour; byte order does not matter
    // because every test asks whether any byte matches.
    std::memcpy(&word, text.data() + at, sizeof word);
    if (!word_is_plain(word)) break;
    at += sizeof word;
  }
  while (at < text.size() && byte_is_plain(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

void append_escaped_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escaped, sizeof escaped);
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // Twenty digits and a sign fit any 64-bit value.
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Enough room for an all-plain string and its quotes; escapes may still grow the string.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t plain = plain_run_end(text, i);
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_escaped_ascii(out, c);
      ++i;
      continue;
    }
    const std::size_t n = utf8::sequence_length(text, i, bad);
    // When no valid sequence starts at i, one U+FFFD replaces `bad` bytes, the count
    // utf8::sequence_length filled in.
    if (n == 0) {
      out += utf8::kReplacement;
      i += bad;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

void append_json(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        append_json(out, member);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_json(out, element);
      }
      out += ']';
      return;
    }
    case Type::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::null:
      out += "null";
      return;
    case Type::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    default:
      // Floating-point numbers, binary values and discarded values: rare, and nlohmann's own
      // text is the one to match.
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

std::string json_text(const nlohmann::json& value) {
  std::string out;
  append_json(out, value);
  return out;
}
