#pragma once

#include <cstddef>
#include <string_view>

namespace kavro {

// Whether no array or object in `text` lies deeper than `limit`, found without parsing: both
// programs call it before they build a value from a peer's text, so that a text of a million
// `[` costs one pass and no stack. Brackets inside strings do not count, and a stray closer
// cannot hide a later opener. Says nothing else about whether `text` is valid JSON.
bool nesting_within(std::string_view text, std::size_t limit);

}  // namespace kavro
