#pragma once

#include <filesystem>
#include <string_view>

#include "operations/outcome.hpp"

// The modifying operations on paths already resolved and guarded for writing. Each is a
// single file-system step or an atomic replacement; nothing is recursive.
namespace operations {

// Where an atomic write of `target` puts its bytes first: the target's last extension
// replaced by "kavro-tmp-<pid>" (or that extension added).
std::filesystem::path temporary_path(const std::filesystem::path& target, long process_id);

// `path` and `bytesWritten`: the bytes land in a 0600 temporary file that is synchronised to
// storage and renamed over the target; on failure the target is unchanged and the temporary
// file is gone.
Outcome write_atomic(const std::filesystem::path& path, std::string_view bytes);

// `path` and `replacements` 1: replaces the one occurrence of `find` in the UTF-8 text.
Outcome apply_edit(const std::filesystem::path& path, std::string_view find, std::string_view replacement);

// `created`: one folder, its parent existing.
Outcome make_directory(const std::filesystem::path& path);

// `deleted` and `nonRecursive`: an empty folder, or a file or link itself.
Outcome delete_path(const std::filesystem::path& path);

// `from` and `to`: one rename, refused when the destination exists (links followed).
Outcome move_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace operations
