#include "operations/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "operations/args.hpp"
#include "operations/messages.hpp"
#include "unique_fd.hpp"
#include "utf8.hpp"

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
    case DT_DIR: return Kind::folder;
    case DT_LNK: return Kind::link;
    case DT_UNKNOWN: break;
    default: return Kind::other;
  }
  struct stat info {};
  if (::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return Kind::unknown;
  if (S_ISDIR(info.st_mode)) return Kind::folder;
  if (S_ISLNK(info.st_mode)) return Kind::link;
  return Kind::other;
}

}  // namespace

Outcome search_names(const fs::path& root, std::string_view query) {
  if (query.empty() || query.size() > kMaxQueryBytes) return messages::invalid_search_query;
  const std::string needle = lower_case(query);

  auto matches = nlohmann::json::array();
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty() && matches.size() < kSearchMaxMatches) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > kSearchMaxDepth) continue;

    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) continue;
    DIR* stream = ::fdopendir(fd.get());
    if (stream == nullptr) continue;
    const int dir_fd = fd.release();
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
      const fs::path full = folder / entry->d_name;
      if (lower_case(utf8::lossy(name)).find(needle) != std::string::npos) {
        matches.push_back(utf8::path_text(full));
        if (matches.size() == kSearchMaxMatches) break;
      }
      if (kind == Kind::folder && depth < kSearchMaxDepth) stack.emplace_back(full, depth + 1);
    }
  }
  return nlohmann::json{{"root", utf8::path_text(root)}, {"matches", std::move(matches)}, {"maxDepth", kSearchMaxDepth}};
}

}  // namespace operations
