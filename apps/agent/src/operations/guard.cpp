#include "operations/guard.hpp"

#include <array>
#include <kavro/config_files.hpp>
#include <string_view>
#include <system_error>

#include "opened_location.hpp"
#include "operations/messages.hpp"
#include "path_within.hpp"
#include "policy.hpp"

namespace operations {
namespace {

namespace fs = std::filesystem;

// Folders under the home directory that no operation may touch, in the order tested.
constexpr std::array<std::string_view, 5> kProtectedFolders = {kavro::config_folder, ".ssh", ".aws", ".gnupg",
                                                               "Library/Keychains"};

fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  return error ? path : resolved;
}

// The target as the file system sees it: canonical; else its canonical parent joined with the
// last component (a file about to be created); else as given.
fs::path resolved_target(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (!error) return resolved;

  const fs::path trimmed = without_trailing_separator(path);
  if (!trimmed.has_relative_path()) return path;
  const fs::path last = trimmed.filename();
  if (last.empty() || last == "." || last == "..") return path;
  fs::path parent = fs::canonical(trimmed.parent_path(), error);
  if (error) return path;
  return parent / last;
}

// Every place a protected folder may be reached at: under the home directory as given and
// resolved, and where the folder (or the folder holding it, such as ~/.config) really lies when
// it is a link into a dotfiles folder.
std::vector<fs::path> protected_locations(const fs::path& home) {
  std::vector<fs::path> locations;
  const fs::path canonical_home = canonical_or_given(home);
  for (const std::string_view folder : kProtectedFolders) {
    locations.push_back(home / folder);
    locations.push_back(canonical_home / folder);
    std::error_code error;
    const fs::path real = fs::weakly_canonical(home / folder, error);
    if (!error) locations.push_back(real);
  }
  return locations;
}

bool inside_any(const fs::path& target, const std::vector<fs::path>& locations) {
  for (const auto& location : locations)
    if (path_within(target, location)) return true;
  return false;
}

// A folder within the home directory that holds a protected folder: moving or deleting it
// would move the protected folder out of the way.
bool holds_protected(const fs::path& home, const fs::path& target, const std::vector<fs::path>& locations) {
  if (!path_within(target, home) && !path_within(target, canonical_or_given(home))) return false;
  for (const auto& location : locations)
    if (path_within(location, target)) return true;
  return false;
}

// Only restricted mode confines operations to the selected paths; in full mode there is no
// selection to consult (and status_only never gets past the dispatcher).
bool confined_to_selection(const policy::AccessSettings& settings) {
  return settings.mode == policy::AccessMode::restricted;
}

}  // namespace

std::optional<Message> allowed(const policy::AccessSettings& settings, const fs::path& home, const fs::path& path,
                               Access access) {
  // Tested as given, and resolved, so a link into a protected folder is caught, and against
  // where each protected folder really lies.
  const auto locations = protected_locations(home);
  const fs::path resolved = resolved_target(path);
  if (inside_any(resolved, locations) || inside_any(path, locations)) return messages::protected_folder;
  if (access == Access::relocate &&
      (holds_protected(home, path, locations) || holds_protected(home, resolved, locations)))
    return messages::protected_folder;

  if (confined_to_selection(settings) && !settings.can_access_path(path)) return messages::outside_selection;
  return std::nullopt;
}

std::optional<Message> Confinement::refusal(int fd) const {
  if (settings_ == nullptr) return std::nullopt;
  const auto location = opened_location(fd);
  if (!location) return messages::protected_folder;
  return refusal_at(*location);
}

std::optional<Message> Confinement::refusal_in(int folder_fd, const fs::path& name) const {
  if (settings_ == nullptr) return std::nullopt;
  const auto location = opened_location(folder_fd);
  if (!location) return messages::protected_folder;
  return refusal_at(*location / name);
}

std::optional<Message> Confinement::refusal_at(const fs::path& location) const {
  if (settings_ == nullptr) return std::nullopt;
  if (inside_any(location, protected_locations(*home_))) return messages::protected_folder;
  if (confined_to_selection(*settings_) && !settings_->covers_location(location)) return messages::outside_selection;
  return std::nullopt;
}

}  // namespace operations
