#include "operations/read_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "core/json_text.hpp"
#include "core/messages.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "operations/listing.hpp"
#include "operations/text_limit.hpp"

namespace operations {
namespace {

namespace fs = std::filesystem;

// The rest of a read, once the file is open (or could not be opened).
Outcome read_opened(const std::filesystem::path& path, UniqueFd fd, const Confinement& confinement) {
  struct stat info {};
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

nlohmann::json stat_answer(const fs::path& path, const struct stat& info) {
  return nlohmann::json{{"path", utf8::path_text(path)},
                        {"directory", S_ISDIR(info.st_mode)},
                        {"file", S_ISREG(info.st_mode)},
                        {"symlink", S_ISLNK(info.st_mode)},
                        {"bytes", static_cast<std::int64_t>(info.st_size)}};
}

}  // namespace

Outcome read_text(const std::filesystem::path& path, const Confinement& confinement) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return messages::file_missing_or_denied;
  if (!S_ISREG(info.st_mode)) return messages::not_regular_file;
  if (info.st_size > static_cast<off_t>(kMaxTextBytes)) return messages::file_exceeds_text_limit;

  // O_NONBLOCK: should the file have been replaced by a FIFO since, the open must not hang.
  return read_opened(path, UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), confinement);
}

Outcome read_text(const std::filesystem::path& path, const FoundEntry& found, const Confinement& confinement) {
  // A final link is followed: from the path, as above.
  if (!found.exists || S_ISLNK(found.info.st_mode)) return read_text(path, confinement);
  if (!S_ISREG(found.info.st_mode)) return messages::not_regular_file;
  if (found.info.st_size > static_cast<off_t>(kMaxTextBytes)) return messages::file_exceeds_text_limit;
  UniqueFd fd(::openat(found.folder.get(), found.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  // Replaced by a link since the guard looked: followed from the path, as above.
  if (!fd.valid() && errno == ELOOP) return read_text(path, confinement);
  return read_opened(path, std::move(fd), confinement);
}


Outcome list_dir_text(const std::filesystem::path& path, const Confinement& confinement) {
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
  // Written straight as text: a JSON value per entry cost more to build and tear down than the
  // listing itself. Members in ascending byte order; a type is one of four plain words.
  const auto& entries = std::get<std::vector<ListedEntry>>(found);
  std::string text;
  text.reserve(64 + entries.size() * 64);
  text += R"({"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    text += i == 0 ? R"({"name":)" : R"(,{"name":)";
    append_json_string(text, entry.name);
    text += R"(,"size":)";
    text += entry.size ? std::to_string(static_cast<std::int64_t>(*entry.size)) : "null";
    text += R"(,"type":")";
    text += entry.type;
    text += R"("})";
  }
  text += R"(],"limit":)";
  text += std::to_string(kListLimit);
  text += R"(,"path":)";
  append_json_string(text, utf8::path_text(path));
  text += '}';
  return JsonText{std::move(text)};
}

Outcome list_dir(const std::filesystem::path& path, const Confinement& confinement) {
  auto outcome = list_dir_text(path, confinement);
  if (const auto* text = std::get_if<JsonText>(&outcome)) return nlohmann::json::parse(text->text);
  return outcome;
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
  return stat_answer(path, info);
}

Outcome stat_path(const std::filesystem::path& path, const FoundEntry& found, const Confinement& confinement) {
  // The guard read the entry in its opened and located folder, as the lookup above does.
  if (!found.exists) return messages::path_not_accessible;
  if (auto refusal = confinement.refusal(found)) return *refusal;
  return stat_answer(path, found.info);
}

}  // namespace operations
