#include "operations/write_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/file_io.hpp"
#include "core/messages.hpp"
#include "core/path_within.hpp"
#include "core/storage.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "operations/text_limit.hpp"

namespace operations {
namespace {

namespace fs = std::filesystem;

enum class TextRead { ok, unreadable, too_large };

// Length of an incomplete UTF-8 sequence at the very end of `bytes` that more bytes could
// complete (0 to 3 bytes).
std::size_t pending_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) != 0x80) {
      const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return needed > back ? back : 0;
    }
  }
  return 0;
}

// Reads the whole open file as UTF-8, keeping at most one byte past the limit in memory. A
// regular file above the limit is refused by its size before anything is read; one that grows
// meanwhile, and something that is not a regular file (a device), stop at the limit. Bytes
// that are not UTF-8 make the file unreadable even when it also runs past the limit.
TextRead read_utf8_file(int fd, std::string& text) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return TextRead::unreadable;
  if (S_ISREG(info.st_mode) && info.st_size > static_cast<off_t>(kMaxTextBytes)) return TextRead::too_large;

  auto content = read_up_to(fd, kMaxTextBytes + 1);
  if (!content) return TextRead::unreadable;
  const bool too_large = content->size() > kMaxTextBytes;
  // Past the limit, a sequence cut off at the end may be whole in the file.
  const std::size_t checked = content->size() - (too_large ? pending_tail(*content) : 0);
  if (!utf8::is_valid(std::string_view(*content).substr(0, checked))) return TextRead::unreadable;
  if (too_large) return TextRead::too_large;
  text = *std::move(content);
  return TextRead::ok;
}

// The folder holding a path's last component, opened with the links on its way followed, and
// that component: `name` as written (a trailing separator kept, so that it means here what it
// meant in the whole path) for the calls, `entry` without it for judging.
struct Placed {
  UniqueFd folder;
  std::string name;
  fs::path entry;
};

// Nothing when the path has no last component (the root) or its folder cannot be opened.
std::optional<Placed> open_folder_of(const fs::path& path) {
  const fs::path trimmed = without_trailing_separator(path);
  if (!trimmed.has_relative_path()) return std::nullopt;
  fs::path parent = trimmed.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd folder(::open(parent.c_str(), kLookupOnly | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  std::string name = trimmed.filename().native();
  if (path.native().size() > trimmed.native().size()) name += '/';
  return Placed{std::move(folder), std::move(name), trimmed.filename()};
}

// The atomic write of `bytes` to the entry `name` in its opened and judged folder.
std::optional<Message> write_in(int folder, const std::string& name, std::string_view bytes) {
  struct stat info {};
  // A link, even a dangling one, is never written through; a missing target is created.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode))
    return messages::target_not_regular_file;

  const std::string temporary = temporary_path(name, static_cast<long>(::getpid())).native();
  if (::fstatat(folder, temporary.c_str(), &info, 0) == 0) return messages::temporary_path_occupied;

  // O_EXCL also refuses a dangling link at that name. Nothing was created then, so nothing
  // is removed: the name belongs to someone else.
  UniqueFd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return messages::cannot_create_temporary;

  std::optional<Message> failure;
  if (!write_all(fd.get(), bytes))
    failure = messages::cannot_write_file;
  else if (!sync_to_storage(fd.get()))
    failure = messages::cannot_sync_file;
  else if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
    failure = messages::cannot_rename_temporary;
  // The handle stays open across the rename and is closed afterwards, whatever the outcome.
  fd.reset();

  if (failure) ::unlinkat(folder, temporary.c_str(), 0);
  return failure;
}

}  // namespace

fs::path temporary_path(const fs::path& target, long process_id) {
  const fs::path trimmed = without_trailing_separator(target);
  fs::path name = trimmed.filename();
  name.replace_extension("kavro-tmp-" + std::to_string(process_id));
  return trimmed.parent_path() / name;
}

Outcome write_atomic(const fs::path& path, std::string_view bytes, const Confinement& confinement) {
  if (bytes.size() > kMaxTextBytes) return messages::content_exceeds_limit;
  if (!without_trailing_separator(path).has_relative_path()) return messages::missing_parent_directory;
  const auto target = open_folder_of(path);
  if (!target) return messages::parent_directory_missing;
  if (auto refusal = confinement.refusal_in(target->folder.get(), target->entry)) return *refusal;
  if (auto failure = write_in(target->folder.get(), target->name, bytes)) return *failure;
  return nlohmann::json{{"path", utf8::path_text(path)}, {"bytesWritten", bytes.size()}};
}

Outcome write_atomic(const fs::path& path, std::string_view bytes, const FoundEntry& found,
                     const Confinement& confinement) {
  if (bytes.size() > kMaxTextBytes) return messages::content_exceeds_limit;
  if (auto refusal = confinement.refusal(found)) return *refusal;
  if (auto failure = write_in(found.folder.get(), found.name, bytes)) return *failure;
  return nlohmann::json{{"path", utf8::path_text(path)}, {"bytesWritten", bytes.size()}};
}

Outcome apply_edit(const fs::path& path, std::string_view find, std::string_view replacement,
                   const Confinement& confinement) {
  if (find.empty()) return messages::find_text_empty;

  const auto target = open_folder_of(path);
  if (!target) return messages::cannot_read_utf8_file;
  if (auto refusal = confinement.refusal_in(target->folder.get(), target->entry)) return *refusal;
  // Links followed for reading; what was opened is judged too, before its text can tell anything.
  UniqueFd fd(::openat(target->folder.get(), target->name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return messages::cannot_read_utf8_file;
  if (auto refusal = confinement.refusal(fd.get())) return *refusal;
  std::string text;
  const TextRead read = read_utf8_file(fd.get(), text);
  fd.reset();
  switch (read) {
    case TextRead::unreadable:
      return messages::cannot_read_utf8_file;
    case TextRead::too_large:
      return messages::file_exceeds_limit;
    case TextRead::ok:
      break;
  }

  // Non-overlapping: the scan resumes after each match, so "aa" occurs once in "aaa".
  std::size_t count = 0;
  std::size_t first = std::string::npos;
  for (std::size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + find.size())) {
    if (count++ == 0) first = at;
    if (count > 1) break;
  }
  if (count != 1) return messages::edit_needs_one_match;

  text.replace(first, find.size(), replacement);
  if (text.size() > kMaxTextBytes) return messages::content_exceeds_limit;
  if (auto failure = write_in(target->folder.get(), target->name, text)) return *failure;
  return nlohmann::json{{"path", utf8::path_text(path)}, {"replacements", 1}};
}

Outcome make_directory(const fs::path& path, const Confinement& confinement) {
  const auto target = open_folder_of(path);
  if (!target) return messages::could_not_create_directory;
  if (auto refusal = confinement.refusal_in(target->folder.get(), target->entry)) return *refusal;
  if (::mkdirat(target->folder.get(), target->name.c_str(), 0777) != 0) return messages::could_not_create_directory;
  return nlohmann::json{{"created", utf8::path_text(path)}};
}

Outcome delete_path(const fs::path& path, const Confinement& confinement) {
  const auto target = open_folder_of(path);
  if (!target) return messages::cannot_inspect_path;
  if (auto refusal = confinement.refusal_in(target->folder.get(), target->entry)) return *refusal;
  const int folder = target->folder.get();
  const char* name = target->name.c_str();
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return messages::cannot_inspect_path;
  if (S_ISDIR(info.st_mode)) {
    if (::unlinkat(folder, name, AT_REMOVEDIR) != 0) return messages::directory_must_be_empty;
  } else if (::unlinkat(folder, name, 0) != 0) {
    return messages::cannot_delete_file;
  }
  return nlohmann::json{{"deleted", utf8::path_text(path)}, {"nonRecursive", true}};
}

Outcome move_path(const fs::path& from, const fs::path& to, const Confinement& confinement) {
  const auto source = open_folder_of(from);
  const auto destination = open_folder_of(to);
  if (source)
    if (auto refusal = confinement.refusal_in(source->folder.get(), source->entry)) return *refusal;
  if (destination)
    if (auto refusal = confinement.refusal_in(destination->folder.get(), destination->entry)) return *refusal;

  struct stat info {};
  if (destination && ::fstatat(destination->folder.get(), destination->name.c_str(), &info, 0) == 0)
    return messages::destination_exists;
  if (!source || !destination) return messages::could_not_move_path;
  const int from_folder = source->folder.get();
  const int to_folder = destination->folder.get();
  const char* from_name = source->name.c_str();
  const char* to_name = destination->name.c_str();
  // A dangling link at the destination counts as absent and is replaced; anything else that
  // appears there meanwhile is kept, and the move refused as if it had been there before.
  const bool dangling_link = ::fstatat(to_folder, to_name, &info, AT_SYMLINK_NOFOLLOW) == 0;
  bool moved = !dangling_link && rename_no_replace(from_folder, from_name, to_folder, to_name);
  if (!moved && !dangling_link && errno == EEXIST) return messages::destination_exists;
  if (!moved && (dangling_link || errno == ENOSYS || errno == EINVAL))
    moved = ::renameat(from_folder, from_name, to_folder, to_name) == 0;
  if (!moved) return messages::could_not_move_path;
  return nlohmann::json{{"from", utf8::path_text(from)}, {"to", utf8::path_text(to)}};
}

}  // namespace operations
