#include "operations/read_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "core/messages.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "operations/listing.hpp"
#include "operations/text_limit.hpp"

namespace operations {
namespace {

namespace fs = std::filesystem;

}  // namespace

Outcome read_text(const std::filesystem::path& path, const Confinement& confinement) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return messages::file_missing_or_denied;
  if (!S_ISREG(info.st_mode)) return messages::not_regular_file;
  if (info.st_size > static_cast<off_t>(kMaxTextBytes)) return messages::file_exceeds_text_limit;

  // O_NONBLOCK: should the file have been replaced by a FIFO since, the open must not hang.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return messages::cannot_open_file;
  // What was opened may not be what was inspected: judge the open file itself.
  if (::fstat(fd.get(), &info) != 0) return messages::cannot_open_file;
  if (!S_ISREG(info.st_mode)) return messages::not_regular_file;
  if (info.st_size > static_cast<off_t>(kMaxTextBytes)) return messages::file_exceeds_text_limit;
  if (auto refusal = confinement.refusal(fd.get(), info)) return *refusal;

  // One byte past the limit tells a file that grew since the size check.
  auto content = read_up_to(fd.get(), kMaxTextBytes + 1);
  fd.reset();
  if (!content) return messages::cannot_read_file;
  if (content->size() > kMaxTextBytes) return messages::file_too_large;
  if (!utf8::is_valid(*content)) return messages::only_utf8;
  return nlohmann::json{{"path", utf8::path_text(path)}, {"content", *std::move(content)}};
}

Outcome list_dir(const std::filesystem::path& path, const Confinement& confinement) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return messages::could_not_open_directory;
  if (auto refusal = confinement.refusal(fd.get())) return *refusal;
  auto found = first_entries(std::move(fd), kListLimit);
  if (const auto* failure = std::get_if<ListingFailure>(&found)) {
    switch (*failure) {
      case ListingFailure::cannot_open:
        return messages::could_not_open_directory;
      case ListingFailure::cannot_read:
        return messages::could_not_read_directory;
      case ListingFailure::metadata_unavailable:
        return messages::metadata_unavailable;
    }
  }
  auto listed = nlohmann::json::array();
  for (auto& entry : std::get<std::vector<ListedEntry>>(found)) {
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
