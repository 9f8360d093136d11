#include "operations/write_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "file_io.hpp"
#include "operations/messages.hpp"
#include "operations/text_limit.hpp"
#include "path_within.hpp"
#include "storage.hpp"
#include "unique_fd.hpp"
#include "utf8.hpp"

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

// Reads the whole file as UTF-8, links followed, keeping at most one byte past the limit in
// memory. A regular file above the limit is refused by its size before anything is read; one
// that grows meanwhile, and something that is not a regular file (a device), stop at the limit.
// Bytes that are not UTF-8 make the file unreadable even when it also runs past the limit.
TextRead read_utf8_file(const fs::path& path, std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return TextRead::unreadable;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return TextRead::unreadable;
  if (S_ISREG(info.st_mode) && info.st_size > static_cast<off_t>(kMaxTextBytes)) return TextRead::too_large;

  auto content = read_up_to(fd.get(), kMaxTextBytes + 1);
  if (!content) return TextRead::unreadable;
  const bool too_large = content->size() > kMaxTextBytes;
  // Past the limit, a sequence cut off at the end may be whole in the file.
  const std::size_t checked = content->size() - (too_large ? pending_tail(*content) : 0);
  if (!utf8::is_valid(std::string_view(*content).substr(0, checked))) return TextRead::unreadable;
  if (too_large) return TextRead::too_large;
  text = *std::move(content);
  return TextRead::ok;
}

}  // namespace

fs::path temporary_path(const fs::path& target, long process_id) {
  const fs::path trimmed = without_trailing_separator(target);
  fs::path name = trimmed.filename();
  name.replace_extension("kavro-tmp-" + std::to_string(process_id));
  return trimmed.parent_path() / name;
}

Outcome write_atomic(const fs::path& path, std::string_view bytes) {
  if (bytes.size() > kMaxTextBytes) return messages::content_exceeds_limit;

  const fs::path trimmed = without_trailing_separator(path);
  if (!trimmed.has_relative_path()) return messages::missing_parent_directory;
  fs::path parent = trimmed.parent_path();
  if (parent.empty()) parent = ".";

  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return messages::parent_directory_missing;
  // A link, even a dangling one, is never written through; a missing target is created.
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return messages::target_not_regular_file;

  const fs::path temporary = temporary_path(path, static_cast<long>(::getpid()));
  if (::stat(temporary.c_str(), &info) == 0) return messages::temporary_path_occupied;

  // O_EXCL also refuses a dangling link at that name. Nothing was created then, so nothing
  // is removed: the name belongs to someone else.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return messages::cannot_create_temporary;

  std::optional<Message> failure;
  if (!write_all(fd.get(), bytes))
    failure = messages::cannot_write_file;
  else if (!sync_to_storage(fd.get()))
    failure = messages::cannot_sync_file;
  else if (::rename(temporary.c_str(), path.c_str()) != 0)
    failure = messages::cannot_rename_temporary;
  // The handle stays open across the rename and is closed afterwards, whatever the outcome.
  fd.reset();

  if (failure) {
    ::unlink(temporary.c_str());
    return *failure;
  }
  return nlohmann::json{{"path", utf8::path_text(path)}, {"bytesWritten", bytes.size()}};
}

Outcome apply_edit(const fs::path& path, std::string_view find, std::string_view replacement) {
  if (find.empty()) return messages::find_text_empty;

  std::string text;
  switch (read_utf8_file(path, text)) {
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
  auto written = write_atomic(path, text);
  if (const auto* message = std::get_if<Message>(&written)) return *message;
  return nlohmann::json{{"path", utf8::path_text(path)}, {"replacements", 1}};
}

Outcome make_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return messages::could_not_create_directory;
  return nlohmann::json{{"created", utf8::path_text(path)}};
}

Outcome delete_path(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return messages::cannot_inspect_path;
  if (S_ISDIR(info.st_mode)) {
    if (::rmdir(path.c_str()) != 0) return messages::directory_must_be_empty;
  } else if (::unlink(path.c_str()) != 0) {
    return messages::cannot_delete_file;
  }
  return nlohmann::json{{"deleted", utf8::path_text(path)}, {"nonRecursive", true}};
}

Outcome move_path(const fs::path& from, const fs::path& to) {
  struct stat info {};
  if (::stat(to.c_str(), &info) == 0) return messages::destination_exists;
  // A dangling link at the destination counts as absent and is replaced; anything else that
  // appears there meanwhile is kept, and the move refused as if it had been there before.
  const bool dangling_link = ::lstat(to.c_str(), &info) == 0;
  bool moved = !dangling_link && rename_no_replace(from.c_str(), to.c_str());
  if (!moved && !dangling_link && errno == EEXIST) return messages::destination_exists;
  if (!moved && (dangling_link || errno == ENOSYS || errno == EINVAL)) moved = ::rename(from.c_str(), to.c_str()) == 0;
  if (!moved) return messages::could_not_move_path;
  return nlohmann::json{{"from", utf8::path_text(from)}, {"to", utf8::path_text(to)}};
}

}  // namespace operations
