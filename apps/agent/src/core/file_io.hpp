#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Whole reads and writes on an open descriptor, retried across interruptions and short counts.

// Writes all of `bytes`; false on the first failed write.
bool write_all(int fd, std::string_view bytes);

// Reads until the end or until `limit` bytes are in; nothing when a read fails. A caller that
// must tell a source longer than it accepts asks for one byte more than it accepts.
std::optional<std::string> read_up_to(int fd, std::size_t limit);
