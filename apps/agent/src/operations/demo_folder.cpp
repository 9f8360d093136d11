#include "operations/demo_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment.hpp"
#include "core/file_io.hpp"
#include "core/messages.hpp"
#include "core/opened_location.hpp"
#include "core/path_within.hpp"
#include "core/policy.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "operations/listing.hpp"

namespace operations::demo_folder {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "Kavro-Test";
constexpr std::size_t kMaxRelativePathBytes = 240;
constexpr std::size_t kListLimit = 100;
constexpr std::size_t kMaxFileBytes = 16384;

// The plain-name components of a relative path, or nothing when it breaks a rule: too long,
// a NUL, absolute, or a ".." component. "." and empty components name nothing.
std::optional<std::vector<std::string>> relative_components(std::string_view text) {
  if (text.size() > kMaxRelativePathBytes || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with('/')) return std::nullopt;
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view component = text.substr(start, end - start);
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") names.emplace_back(component);
    start = end + 1;
  }
  return names;
}

// Opens `name` in `folder_fd` again, now for reading, without following a link; only when it is
// still the object the checks judged (`checked`).
UniqueFd reopen_for_reading(int folder_fd, const char* name, const struct stat& checked, int flags) {
  UniqueFd fd(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return UniqueFd();
  if (info.st_dev != checked.st_dev || info.st_ino != checked.st_ino) return UniqueFd();
  return fd;
}

// The first 100 entries in enumeration order, each with its own type, sorted by name.
OrMessage<nlohmann::json> list_entries(int folder_fd, const char* name, const struct stat& checked) {
  UniqueFd fd = reopen_for_reading(folder_fd, name, checked, O_DIRECTORY);
  if (!fd.valid()) return messages::demo_directory_unreadable;
  auto found = first_entries(std::move(fd), kListLimit);
  if (const auto* failure = std::get_if<ListingFailure>(&found))
    return *failure == ListingFailure::metadata_unavailable ? messages::metadata_unavailable
                                                            : messages::demo_directory_unreadable;
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& entry : std::get<std::vector<ListedEntry>>(found))
    listed.push_back({{"name", entry.name}, {"type", entry.type}});
  return listed;
}

// A regular file of at most 16 KiB of UTF-8 text.
OrMessage<std::string> read_small_text(int folder_fd, const char* name, const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxFileBytes))
    return messages::demo_not_small_text_file;
  UniqueFd fd = reopen_for_reading(folder_fd, name, info, 0);
  if (!fd.valid()) return messages::demo_file_unreadable;
  // One byte past the limit tells a file that grew since the size check.
  auto text = read_up_to(fd.get(), kMaxFileBytes + 1);
  if (!text) return messages::demo_file_unreadable;
  if (text->size() > kMaxFileBytes) return messages::file_too_large;
  if (!utf8::is_valid(*text)) return messages::only_utf8;
  return *std::move(text);
}

// What the walk reached: the folder that holds the target, open, and the target's name and
// metadata in it (".", the test folder itself, when the path names no component).
struct Reached {
  UniqueFd parent;
  std::string name;
  struct stat info;
};

// The test folder's confinement: the policy, HOME, the path's rules, then the walk from the
// opened folder, each step opened from the one before without following a link, so what is
// checked is what is used even if a link appears anywhere along the way meanwhile.
OrMessage<Reached> reach(const std::optional<fs::path>& policy_home, const policy::AccessSettings& settings,
                         const std::string& path_text) {
  if (!policy_home) return messages::demo_policy_missing;
  if (settings.mode == policy::AccessMode::status_only) return messages::demo_access_disabled;

  // Only HOME: the test folder never lives under USERPROFILE.
  const auto home = environment::variable("HOME");
  if (!home) return messages::home_unavailable;

  const auto components = relative_components(path_text);
  if (!components) return messages::demo_invalid_relative_path;

  // The folder itself must be a real folder, not a link to one.
  const fs::path folder = fs::path(*home) / kFolderName;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return messages::demo_folder_missing;
  if (!S_ISDIR(info.st_mode)) return messages::demo_folder_unavailable;
  UniqueFd root_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd.valid()) return messages::demo_folder_unavailable;
  const auto root = opened_location(root_fd.get());
  if (!root) return messages::demo_folder_unavailable;

  // The last step stays a name in its folder.
  UniqueFd parent(::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0));
  std::string last = ".";
  for (std::size_t i = 0; i < components->size(); ++i) {
    const std::string& name = (*components)[i];
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return messages::demo_path_not_found;
    if (S_ISLNK(info.st_mode)) return messages::demo_symlinks_not_allowed;
    if (i + 1 == components->size()) {
      last = name;
      break;
    }
    UniqueFd next(::openat(parent.get(), name.c_str(), kLookupOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return errno == ELOOP ? messages::demo_symlinks_not_allowed : messages::demo_path_not_found;
    parent = std::move(next);
  }
  UniqueFd target_fd(::openat(parent.get(), last.c_str(), kLookupOnly | O_NOFOLLOW | O_CLOEXEC));
  if (!target_fd.valid() || ::fstat(target_fd.get(), &info) != 0) return messages::demo_path_not_found;
  if (S_ISLNK(info.st_mode)) return messages::demo_symlinks_not_allowed;
  const auto target = opened_location(target_fd.get());
  if (!target) return messages::demo_path_not_found;
  if (!path_within(*target, *root)) return messages::demo_outside_folder;
  // Only restricted mode confines to the selection; status_only was refused above.
  if (settings.mode == policy::AccessMode::restricted && !settings.covers_location(*target))
    return messages::demo_not_allowed;
  return Reached{std::move(parent), std::move(last), info};
}

// The request's `path` as received, "." when it is absent or not a string.
std::string path_text_of(const nlohmann::json& request) {
  const auto member = request.find("path");
  return member != request.end() && member->is_string() ? member->get<std::string>() : ".";
}

nlohmann::json result(const std::string& path_text) {
  return {{"path", path_text}, {"readOnly", true}, {"root", kFolderName}};
}

}  // namespace

Outcome list(const nlohmann::json& request, const std::optional<fs::path>& home,
             const policy::AccessSettings& settings) {
  const std::string path_text = path_text_of(request);
  auto reached = reach(home, settings, path_text);
  if (const auto* message = std::get_if<Message>(&reached)) return *message;
  auto& target = std::get<Reached>(reached);
  if (!S_ISDIR(target.info.st_mode)) return messages::demo_not_directory;
  auto entries = list_entries(target.parent.get(), target.name.c_str(), target.info);
  if (const auto* message = std::get_if<Message>(&entries)) return *message;
  nlohmann::json data = result(path_text);
  data["entries"] = std::move(std::get<nlohmann::json>(entries));
  return data;
}

Outcome read(const nlohmann::json& request, const std::optional<fs::path>& home,
             const policy::AccessSettings& settings) {
  const std::string path_text = path_text_of(request);
  auto reached = reach(home, settings, path_text);
  if (const auto* message = std::get_if<Message>(&reached)) return *message;
  auto& target = std::get<Reached>(reached);
  auto content = read_small_text(target.parent.get(), target.name.c_str(), target.info);
  if (const auto* message = std::get_if<Message>(&content)) return *message;
  nlohmann::json data = result(path_text);
  data["content"] = std::move(std::get<std::string>(content));
  return data;
}

}  // namespace operations::demo_folder
