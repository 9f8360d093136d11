/*
 * Checks that the agent's json_text writer produces exactly the bytes nlohmann's compact dump
 * gives, with invalid UTF-8 replaced. The cases cover scalars, member order, nesting, escapes,
 * every byte value, ill-formed and cut-off sequences, and long plain runs. A second test checks
 * that response_text, which writes the answer directly, matches the text of the response object
 * built by response for the same id and outcome.
 */
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/response.hpp"

namespace json_text_test {

using nlohmann::json;

// nlohmann's own text of a value: the bytes the agent's writer must reproduce.
std::string reference_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Returns all 256 byte values in order, including NUL, for use both as a string value and as a
// member name.
std::string every_byte() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

struct TextCase {
  const char* name;
  json value;
};

class JsonText : public testing::TestWithParam<TextCase> {};

TEST_P(JsonText, MatchesNlohmannsCompactText) {
  const auto& value = GetParam().value;
  // Each case must equal the reference text byte for byte.
  EXPECT_EQ(json_text(value), reference_text(value));
}

// 70000 characters: two such runs separated by a newline test long stretches that need no
// escaping.
const std::string kLong(70000, 'q');

INSTANTIATE_TEST_SUITE_P(
    Values, JsonText,
    testing::Values(
        TextCase{"scalars", json::array({nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::uint64_t>::max(), 2.5, 1e300, "x"})},
        TextCase{"members_in_byte_order", json{{"b", 1}, {"a", 2}, {"\xC3\xA9", 3}, {"Z", 4}, {"", 5}}},
        TextCase{"nested", json{{"entries", json::array({json{{"name", "a"}, {"size", nullptr}}, json::array()})},
                                {"empty", json::object()}}},
        TextCase{"escapes", json("quote \" backslash \\ slash / tab \t newline \n cr \r bell \x07 del \x7F")},
        TextCase{"every_byte", json(every_byte())}, TextCase{"every_byte_as_name", json{{every_byte(), every_byte()}}},
        TextCase{"escape_at_each_word_offset", json(std::string("abcdefg\"hijklmn\\opqrstu\x01vwxyz12"))},
        TextCase{"ill_formed_sequences",
                 json("caf\xE9 | \xE2\x82 | \x80\x80 | \xC0\xAF | \xED\xA0\x80 | \xF4\x90\x80\x80 | \xFF | a\xE2\x82")},
        TextCase{"cut_at_the_end", json(std::string("\xF0\x9F\x98"))},
        TextCase{"well_formed_multibyte", json("\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xF0\x9F\x98\x80 \xE2\x82\xAC")},
        TextCase{"long_plain_run", json(kLong + "\n" + kLong)}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer on the wire is the text of the response object, built without it.
TEST(ResponseText, IsTheTextOfTheResponseObject) {
  const std::string id = "01234567-89ab-cdef-0123-456789abcdef";
  // The three outcomes are a data object with bytes that need replacing, an empty data object, and
  // an error message.
  const operations::Outcome outcomes[] = {
      json{{"path", "/h/\xFF"}, {"content", "line\n\xE2\x82"}},
      json::object(),
      operations::Message{"file does not exist or access denied"},
  };
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(operations::response_text(id, outcome), reference_text(operations::response(id, outcome)));
    // The same check with a one-byte non-ASCII id, so the id also goes through replacement.
    EXPECT_EQ(operations::response_text("\xC3", outcome), reference_text(operations::response("\xC3", outcome)));
  }
}

}  // namespace json_text_test
