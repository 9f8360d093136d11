#include "operations/guard.hpp"

#include <array>
#include <system_error>

#include "operations/messages.hpp"
#include "path_within.hpp"
#include "policy.hpp"

namespace operations {
namespace {

namespace fs = std::filesystem;

// Folders under the home directory that no operation may touch, in the order tested.
constexpr std::array<const char*, 5> kProtectedFolders = {".config/kavro", ".ssh", ".aws", ".gnupg",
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

  fs::path trimmed = path;
  while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
  if (!trimmed.has_relative_path()) return path;
  const fs::path last = trimmed.filename();
  if (last.empty() || last == "." || last == "..") return path;
  fs::path parent = fs::canonical(trimmed.parent_path(), error);
  if (error) return path;
  return parent / last;
}

bool inside_protected_folder(const fs::path& home, const fs::path& target) {
  for (const char* folder : kProtectedFolders)
    if (path_within(target, home / folder)) return true;
  return false;
}

bool above_protected_folder(const fs::path& home, const fs::path& target) {
  for (const char* folder : kProtectedFolders)
    if (path_within(home / folder, target)) return true;
  return false;
}

}  // namespace

std::optional<Message> holds_protected_folder(const fs::path& home, const fs::path& path) {
  if (above_protected_folder(canonical_or_given(home), resolved_target(path)) || above_protected_folder(home, path))
    return messages::protected_folder;
  return std::nullopt;
}

std::optional<Message> allowed(const policy::AccessSettings& settings, const fs::path& home, const fs::path& path,
                               Access access) {
  if (settings.mode == policy::AccessMode::status_only) return messages::access_disabled;

  // Tested twice: once resolved, so a link into a protected folder is caught, and once as
  // given, for paths whose home part differs from the home directory's canonical form.
  if (inside_protected_folder(canonical_or_given(home), resolved_target(path)) ||
      inside_protected_folder(home, path))
    return messages::protected_folder;

  if (settings.mode == policy::AccessMode::full) return std::nullopt;
  if (access == Access::write) return messages::restricted_read_only;
  if (!settings.can_access_path(path)) return messages::outside_selection;
  return std::nullopt;
}

}  // namespace operations
