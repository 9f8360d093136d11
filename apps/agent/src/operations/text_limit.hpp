#pragma once

#include <cstddef>
#include <kavro/operations.hpp>

namespace operations {

// The most text an operation takes or gives at once: a file read, written or edited, the
// `content`, `old` and `new` arguments, and each output stream of a command.
inline constexpr std::size_t kMaxTextBytes = kavro::max_text_bytes;

}  // namespace operations
