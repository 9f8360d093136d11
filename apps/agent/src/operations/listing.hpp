#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/unique_fd.hpp"

// The entries of one folder, as "list" and the demonstration listing show them.
namespace operations {

struct ListedEntry {
  std::string name;           // with U+FFFD for what is not UTF-8
  const char* type;           // "directory", "file", "symlink" or "other": the entry's own
  std::optional<off_t> size;  // nothing when its metadata cannot be read
};

enum class ListingFailure { cannot_open, cannot_read, metadata_unavailable };

// The first `limit` entries of the folder open at `folder` (taken over and closed), "." and ".."
// left out: cut in enumeration order, then sorted by the bytes of their names.
std::variant<std::vector<ListedEntry>, ListingFailure> first_entries(UniqueFd folder, std::size_t limit);

}  // namespace operations
