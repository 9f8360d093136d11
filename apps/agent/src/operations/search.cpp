#include "operations/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "operations/args.hpp"

namespace operations {
namespace {

namespace fs = std::filesystem;

// Full Unicode lower-case mapping, independent of any language ("İ" becomes "i̇"). For ASCII
// text that mapping is A-Z to a-z, done here without ICU: most names are ASCII.
std::string lower_case(std::string_view text) {
  std::string lowered;
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    lowered.reserve(text.size());
    for (const char c : text) lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return lowered;
  }
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

enum class Kind { folder, link, other, unknown };

// The entry's own kind, without following a link.
Kind entry_kind(int dir_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return Kind::folder;
    case DT_LNK:
      return Kind::link;
    case DT_UNKNOWN:
      break;
    default:
      return Kind::other;
  }
  struct stat info {};
  if (::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return Kind::unknown;
  if (S_ISDIR(info.st_mode)) return Kind::folder;
  if (S_ISLNK(info.st_mode)) return Kind::link;
  return Kind::other;
}

}  // namespace

Outcome search_names(const fs::path& root, std::string_view query, const Confinement& confinement) {
  if (query.empty() || query.size() > kMaxQueryBytes) return messages::invalid_search_query;
  const std::string needle = lower_case(query);

  // Folders still to walk, each with its parent folder held open, so that it is opened from
  // the very folder it was found in and a link put in its place since is not followed. The
  // parents held open are those on the way down: at most the depth limit plus one.
  struct Pending {
    std::shared_ptr<UniqueFd> parent;
    std::string name;
    fs::path path;
    int depth;
  };
  auto matches = nlohmann::json::array();
  std::vector<Pending> stack;
  {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
      if (auto refusal = confinement.refusal(fd.get())) return *refusal;
      stack.push_back({std::make_shared<UniqueFd>(std::move(fd)), {}, root, 0});
    }
  }
  while (!stack.empty() && matches.size() < kSearchMaxMatches) {
    Pending pending = std::move(stack.back());
    stack.pop_back();
    if (pending.depth > kSearchMaxDepth) continue;

    auto folder_fd = pending.name.empty()
                         ? std::move(pending.parent)
                         : std::make_shared<UniqueFd>(::openat(pending.parent->get(), pending.name.c_str(),
                                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    pending.parent.reset();
    if (!folder_fd->valid()) continue;
    // The stream reads through a descriptor of its own; ours stays open for the subfolders.
    UniqueFd stream_fd(::fcntl(folder_fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!stream_fd.valid()) continue;
    DIR* stream = ::fdopendir(stream_fd.get());
    if (stream == nullptr) continue;
    const int dir_fd = stream_fd.release();
    UniqueDir dir(stream);

    std::size_t examined = 0;
    while (examined < kSearchEntriesPerFolder) {
      const dirent* entry = ::readdir(dir.get());
      // readdir reports the end and a failure alike; either ends this folder.
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      ++examined;

      const Kind kind = entry_kind(dir_fd, *entry);
      if (kind == Kind::unknown || kind == Kind::link) continue;
      const fs::path full = pending.path / entry->d_name;
      if (lower_case(utf8::lossy(name)).find(needle) != std::string::npos) {
        matches.push_back(utf8::path_text(full));
        if (matches.size() == kSearchMaxMatches) break;
      }
      if (kind == Kind::folder && pending.depth < kSearchMaxDepth)
        stack.push_back({folder_fd, std::string(name), full, pending.depth + 1});
    }
  }
  return nlohmann::json{
      {"root", utf8::path_text(root)}, {"matches", std::move(matches)}, {"maxDepth", kSearchMaxDepth}};
}

}  // namespace operations
