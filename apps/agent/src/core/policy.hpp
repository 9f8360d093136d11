#pragma once

#include <filesystem>
#include <optional>
#include <vector>

// The user's local decision on how much the remote side may do, read from
// ~/.config/kavro/access-policy.json, which the desktop app writes.
namespace policy {

enum class AccessMode { status_only, full, restricted };

struct AccessSettings {
  std::vector<std::filesystem::path> allowedPaths;
  AccessMode mode = AccessMode::full;

  // The policy file's location, or nothing when neither HOME nor USERPROFILE is set.
  static std::optional<std::filesystem::path> default_path();

  // The policy file's location under the home folder `home`.
  static std::filesystem::path file_in(const std::filesystem::path& home);

  // Never fails: no file means full access, an untrusted or malformed one status_only, and so
  // does a file hidden behind a dangling link or a non-folder on its way. The file is inspected
  // on every call; its text is parsed again whenever it may have changed.
  static AccessSettings load(const std::filesystem::path& file);

  // Whether `path` lies inside the selection (`allowedPaths`), resolved afresh on every call.
  // Containment only: whether the mode confines to the selection at all is the caller's call.
  bool can_access_path(const std::filesystem::path& path) const;

  // The same test for a location already free of links (where an opened object lies); it is
  // compared as it is, never resolved again.
  bool covers_location(const std::filesystem::path& location) const;

 private:
  bool covers(const std::filesystem::path& target, bool target_exists) const;
};

}  // namespace policy
