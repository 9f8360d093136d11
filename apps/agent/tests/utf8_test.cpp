/*
 * Checks utf8::lossy against a table of inputs: valid text passes through unchanged, and
 * ill-formed bytes are replaced by R. Each case also checks that utf8::is_valid is true exactly
 * when lossy changes nothing.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8_test {

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

class Utf8Lossy : public testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalSubpart) {
  const auto& c = GetParam();
  EXPECT_EQ(utf8::lossy(c.input), c.expected);
  EXPECT_EQ(utf8::is_valid(c.input), c.input == c.expected);
}

// The bytes that lossy emits in place of each ill-formed subpart, as the expected outputs below
// show.
const std::string R = "\xEF\xBF\xBD";

// A truncated sequence counts as a single subpart, so "a\xE2\x82" gives "a" plus one R. Bytes that
// can never continue a valid sequence give one R each: the overlong pair gives R R, the three
// surrogate bytes give three R, and the four above-maximum bytes give four R. The long-run cases
// put a bad and a good sequence between plain ASCII on both sides.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Lossy,
    testing::Values(
        LossyCase{"ascii", "hello", "hello"},
        LossyCase{"persian", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},
        LossyCase{"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        LossyCase{"latin1_letter", "caf\xE9", "caf" + R}, LossyCase{"cut_three_byte_at_end", "a\xE2\x82", "a" + R},
        LossyCase{"cut_sequence_then_ascii",
                  "\xE2\x82"
                  "a",
                  R + "a"},
        LossyCase{"lone_continuations", "\x80\x80", R + R}, LossyCase{"overlong", "\xC0\xAF", R + R},
        LossyCase{"surrogate", "\xED\xA0\x80", R + R + R}, LossyCase{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
        LossyCase{"invalid_lead",
                  "\xFF"
                  "x",
                  R + "x"},
        LossyCase{"between_long_ascii_runs", std::string(13, 'a') + "\xE2\x82" + std::string(17, 'b'),
                  std::string(13, 'a') + R + std::string(17, 'b')},
        LossyCase{"valid_between_long_ascii_runs", std::string(9, 'a') + "\xE2\x82\xAC" + std::string(8, 'b'),
                  std::string(9, 'a') + "\xE2\x82\xAC" + std::string(8, 'b')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace utf8_test
