#pragma once

#include <cstddef>
#include <string_view>

// The deepest nesting of arrays and objects an incoming request may have. A valid request is
// an object of strings, numbers and booleans (depth 1); members the agent ignores may nest, and
// this leaves them far more room than any client uses, while a hostile text of a million `[`
// is refused before anything is built from it.
inline constexpr std::size_t kMaxRequestNesting = 256;

// Whether no array or object in `text` lies deeper than `limit`. Brackets inside strings do
// not count. Says nothing else about whether `text` is valid JSON.
bool nesting_within(std::string_view text, std::size_t limit = kMaxRequestNesting);
