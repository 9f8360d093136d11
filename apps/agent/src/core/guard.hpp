#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/access.hpp"
#include "core/outcome.hpp"
#include "core/unique_fd.hpp"

namespace policy {
struct AccessSettings;
}

namespace operations {

// Where the places lie, for one request, that operations may not reach: the protected folders
// and the agent's own entries under /proc (no access at all), the files that start the agent
// (reading only), and for "move" and "delete" also every folder that holds one of them or the
// home folder. Each is known under the home folder as given, as resolved, and where it really
// lies; looked up once per request, so the guard and every confinement share the work.
class ProtectedPlaces {
 public:
  // Worked out afresh.
  explicit ProtectedPlaces(const std::filesystem::path& home);
  // As they lie now: kept from an earlier request while nothing on the way to them has changed.
  static std::shared_ptr<const ProtectedPlaces> now(const std::filesystem::path& home);

  // The refusal of `location` for an operation needing `access`, or nothing.
  std::optional<Message> refusal(const std::filesystem::path& location, Access access) const;

 private:
  std::vector<std::filesystem::path> homes_;
  std::vector<std::filesystem::path> secret_;
  std::vector<std::filesystem::path> startup_;
};

// The entry a path's last component names, as the guard found it: the folder holding it, opened
// for lookups only, where that folder really lies, and the entry's own metadata (a final link
// not followed). An operation may work from it instead of looking the path up once more.
struct FoundEntry {
  UniqueFd folder;
  std::filesystem::path folder_location;
  std::string name;
  bool exists = false;  // false: the name could not be looked up in the folder
  struct stat info {};  // when it exists

  std::filesystem::path location() const { return folder_location / name; }
};

// The path guard, for an operation the access mode already permits: the protected places, then
// in restricted mode the user's selection. Nothing when the path may be used, else the refusal.
// `found` is the entry the path names, when its last component is a plain name whose folder
// could be opened and located; else nothing.
std::optional<Message> allowed(const policy::AccessSettings& settings, const ProtectedPlaces& places,
                               const std::filesystem::path& path, Access access,
                               std::optional<FoundEntry>& found);
std::optional<Message> allowed(const policy::AccessSettings& settings, const ProtectedPlaces& places,
                               const std::filesystem::path& path, Access access);
std::optional<Message> allowed(const policy::AccessSettings& settings, const std::filesystem::path& home,
                               const std::filesystem::path& path, Access access);

// The guard's verdict on an object already opened, judged by where it really lies, so that a
// link swapped after `allowed` cannot lead anywhere else.
class Confinement {
 public:
  Confinement(const policy::AccessSettings& settings, const ProtectedPlaces& places, Access access)
      : settings_(&settings), places_(&places), access_(access) {}

  // Of the object open at `fd`; a location the system cannot tell is refused.
  std::optional<Message> refusal(int fd) const;
  // The same, with what fstat just told of the descriptor.
  std::optional<Message> refusal(int fd, const struct stat& info) const;
  // Of the entry `name` inside the folder open at `folder_fd` (a link itself, not followed).
  std::optional<Message> refusal_in(int folder_fd, const std::filesystem::path& name) const;
  // Of the entry the guard found (a link itself, not followed), where its folder was located.
  std::optional<Message> refusal(const FoundEntry& found) const;

 private:
  friend Confinement unconfined();
  Confinement() = default;
  std::optional<Message> refusal_at(const std::filesystem::path& location) const;

  const policy::AccessSettings* settings_ = nullptr;
  const ProtectedPlaces* places_ = nullptr;
  Access access_ = Access::read;
};

// A confinement that lets everything through: for an operation tested apart from the guard. No
// operation of the agent runs under it.
Confinement unconfined();

}  // namespace operations
