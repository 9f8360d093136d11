#include "operations/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/utf8.hpp"

namespace operations {
namespace {

const char* type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "symlink";
  return "other";
}

// The entry's own type: from the directory entry when the file system gives it, else from
// the entry's metadata without following a link.
std::optional<const char*> entry_type(int dir_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return "directory";
    case DT_REG:
      return "file";
    case DT_LNK:
      return "symlink";
    case DT_UNKNOWN:
      break;
    default:
      return "other";
  }
  struct stat info {};
  if (::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return type_name(info.st_mode);
}

}  // namespace

std::variant<std::vector<ListedEntry>, ListingFailure> first_entries(UniqueFd folder, std::size_t limit) {
  DIR* stream = ::fdopendir(folder.get());
  if (stream == nullptr) return ListingFailure::cannot_open;
  // The stream owns the descriptor from here on; closedir closes it.
  const int dir_fd = folder.release();
  UniqueDir dir(stream);

  std::vector<ListedEntry> entries;
  while (entries.size() < limit) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return ListingFailure::cannot_read;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto type = entry_type(dir_fd, *entry);
    if (!type) return ListingFailure::metadata_unavailable;
    struct stat info {};
    std::optional<off_t> size;
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) size = info.st_size;
    entries.push_back({utf8::lossy(name), *type, size});
  }

  // The cut at the limit came first: these are the first entries enumerated, now ordered by
  // the bytes of their names.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace operations
