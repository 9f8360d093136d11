#pragma once

#include <filesystem>
#include <string_view>

#include "core/guard.hpp"
#include "core/outcome.hpp"

// The modifying operations on paths already resolved and guarded for writing. Each is a
// single file-system step or an atomic replacement; nothing is recursive. Each opens the folder
// that holds its target, judges that folder with `confinement` by where it really lies, and
// acts on the name inside it, so a folder on the way swapped for a link after the guard cannot
// lead the change anywhere else.
namespace operations {

// Where an atomic write of `target` puts its bytes first: the target's last extension
// replaced by "kavro-tmp-<pid>" (or that extension added).
std::filesystem::path temporary_path(const std::filesystem::path& target, long process_id);

// `path` and `bytesWritten`: the bytes land in a 0600 temporary file that is synchronised to
// storage and renamed over the target; on failure the target is unchanged and the temporary
// file is gone.
Outcome write_atomic(const std::filesystem::path& path, std::string_view bytes, const Confinement& confinement);
// The same in the folder of the entry the guard found for `path`, without opening it again.
Outcome write_atomic(const std::filesystem::path& path, std::string_view bytes, const FoundEntry& found,
                     const Confinement& confinement);

// `path` and `replacements` 1: replaces the one occurrence of `find` in the UTF-8 text.
Outcome apply_edit(const std::filesystem::path& path, std::string_view find, std::string_view replacement,
                   const Confinement& confinement);

// `created`: one folder, its parent existing.
Outcome make_directory(const std::filesystem::path& path, const Confinement& confinement);

// `deleted` and `nonRecursive`: an empty folder, or a file or link itself.
Outcome delete_path(const std::filesystem::path& path, const Confinement& confinement);

// `from` and `to`: one rename, refused when the destination exists (links followed).
Outcome move_path(const std::filesystem::path& from, const std::filesystem::path& to, const Confinement& confinement);

}  // namespace operations
