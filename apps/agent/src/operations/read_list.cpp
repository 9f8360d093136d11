#include "operations/read_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "operations/messages.hpp"
#include "unique_fd.hpp"
#include "utf8.hpp"

namespace operations {
namespace {

namespace fs = std::filesystem;

// Opens a folder only to look names up in it (and any object only to inspect it) where the
// system allows that without read permission.
#if defined(O_PATH)
constexpr int kLookupOnly = O_PATH;
#else
constexpr int kLookupOnly = O_RDONLY;
#endif

struct Entry {
  std::string name;
  const char* type;
  std::optional<off_t> size;
};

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
    case DT_DIR: return "directory";
    case DT_REG: return "file";
    case DT_LNK: return "symlink";
    case DT_UNKNOWN: break;
    default: return "other";
  }
  struct stat info {};
  if (::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return type_name(info.st_mode);
}

}  // namespace

Outcome read_text(const std::filesystem::path& path, const Confinement& confinement) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return messages::file_missing_or_denied;
  if (!S_ISREG(info.st_mode)) return messages::not_regular_file;
  if (info.st_size > static_cast<off_t>(kMaxReadBytes)) return messages::file_exceeds_text_limit;

  // O_NONBLOCK: should the file have been replaced by a FIFO since, the open must not hang.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return messages::cannot_open_file;
  // What was opened may not be what was inspected: judge the open file itself.
  if (::fstat(fd.get(), &info) != 0) return messages::cannot_open_file;
  if (!S_ISREG(info.st_mode)) return messages::not_regular_file;
  if (info.st_size > static_cast<off_t>(kMaxReadBytes)) return messages::file_exceeds_text_limit;
  if (auto refusal = confinement.refusal(fd.get())) return *refusal;

  // One byte past the limit tells a file that grew since the size check.
  std::string content(kMaxReadBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return messages::cannot_read_file;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  fd.reset();
  content.resize(filled);
  if (filled > kMaxReadBytes) return messages::file_too_large;
  if (!utf8::is_valid(content)) return messages::only_utf8;
  return nlohmann::json{{"path", utf8::path_text(path)}, {"content", std::move(content)}};
}

Outcome list_dir(const std::filesystem::path& path, const Confinement& confinement) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return messages::could_not_open_directory;
  if (auto refusal = confinement.refusal(fd.get())) return *refusal;
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return messages::could_not_open_directory;
  // The stream owns the descriptor from here on; closedir closes it.
  const int dir_fd = fd.release();
  UniqueDir dir(stream);

  std::vector<Entry> entries;
  while (entries.size() < kListLimit) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return messages::could_not_read_directory;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto type = entry_type(dir_fd, *entry);
    if (!type) return messages::metadata_unavailable;
    struct stat info {};
    std::optional<off_t> size;
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) size = info.st_size;
    entries.push_back({utf8::lossy(name), *type, size});
  }

  // The cut at the limit came first: these are the first entries enumerated, now ordered
  // by the bytes of their names.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  auto listed = nlohmann::json::array();
  for (auto& entry : entries) {
    nlohmann::json size = nullptr;
    if (entry.size) size = static_cast<std::int64_t>(*entry.size);
    listed.push_back({{"name", std::move(entry.name)}, {"type", entry.type}, {"size", std::move(size)}});
  }
  return nlohmann::json{{"path", utf8::path_text(path)}, {"entries", std::move(listed)}, {"limit", kListLimit}};
}

Outcome stat_path(const std::filesystem::path& path, const Confinement& confinement) {
  struct stat info {};
  const std::string& text = path.native();
  const fs::path name = path.filename();
  if (text.ends_with('/') || name.empty() || name == ".") {
    // A trailing separator resolves a final link, as lstat does: judge where it leads.
    UniqueFd fd(::open(path.c_str(), kLookupOnly | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return messages::path_not_accessible;
    if (auto refusal = confinement.refusal(fd.get())) return *refusal;
  } else {
    // The folder holding the entry is opened and judged, then the entry itself is read in it
    // without following a final link.
    const fs::path parent = path.parent_path();
    UniqueFd folder(::open(parent.empty() ? "." : parent.c_str(), kLookupOnly | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return messages::path_not_accessible;
    if (auto refusal = confinement.refusal_in(folder.get(), name)) return *refusal;
  }
  return nlohmann::json{{"path", utf8::path_text(path)},
                        {"directory", S_ISDIR(info.st_mode)},
                        {"file", S_ISREG(info.st_mode)},
                        {"symlink", S_ISLNK(info.st_mode)},
                        {"bytes", static_cast<std::int64_t>(info.st_size)}};
}

}  // namespace operations
