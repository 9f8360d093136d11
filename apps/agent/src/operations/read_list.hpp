#pragma once

#include <filesystem>
#include <kavro/operations.hpp>

#include "core/guard.hpp"
#include "core/outcome.hpp"

// The inspecting operations "read", "list" and "stat" on a path already resolved and guarded.
// Each judges what it opened once more with `confinement`, so a link swapped after the guard
// cannot lead it elsewhere.
namespace operations {

inline constexpr std::size_t kListLimit = kavro::list_limit;

// `path` and `content`: a regular file of at most 64 KiB of UTF-8 text, links followed.
Outcome read_text(const std::filesystem::path& path, const Confinement& confinement);
// The same from the entry the guard found for `path`: a plain file is opened in its folder.
Outcome read_text(const std::filesystem::path& path, const FoundEntry& found, const Confinement& confinement);

// `path`, `entries` (the first 200 in enumeration order, sorted by name bytes) and `limit`, as
// JSON text; list_dir gives the same as a JSON value.
Outcome list_dir_text(const std::filesystem::path& path, const Confinement& confinement);
Outcome list_dir(const std::filesystem::path& path, const Confinement& confinement);

// `path`, `directory`, `file`, `symlink`, `bytes` of the path itself (a final link not followed).
Outcome stat_path(const std::filesystem::path& path, const Confinement& confinement);
// The same from the entry the guard found for `path`, without looking it up again.
Outcome stat_path(const std::filesystem::path& path, const FoundEntry& found, const Confinement& confinement);

}  // namespace operations
