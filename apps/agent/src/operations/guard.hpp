#pragma once

#include <filesystem>
#include <optional>

#include "operations/access.hpp"
#include "operations/outcome.hpp"

namespace policy {
struct AccessSettings;
}

namespace operations {

// The path guard, for an operation the access mode already permits: the protected folders, then
// in restricted mode the user's selection. Nothing when the path may be used, else the refusal.
std::optional<Message> allowed(const policy::AccessSettings& settings, const std::filesystem::path& home,
                               const std::filesystem::path& path, Access access);

// The guard's verdict on an object already opened for reading, judged by where it really lies,
// so that a link swapped after `allowed` cannot lead anywhere else.
class Confinement {
 public:
  // For tests only: lets everything through, for the operations tested on their own.
  Confinement() = default;
  Confinement(const policy::AccessSettings& settings, const std::filesystem::path& home)
      : settings_(&settings), home_(&home) {}

  // Of the object open at `fd`; a location the system cannot tell is refused.
  std::optional<Message> refusal(int fd) const;
  // Of the entry `name` inside the folder open at `folder_fd` (a link itself, not followed).
  std::optional<Message> refusal_in(int folder_fd, const std::filesystem::path& name) const;

 private:
  std::optional<Message> refusal_at(const std::filesystem::path& location) const;

  const policy::AccessSettings* settings_ = nullptr;
  const std::filesystem::path* home_ = nullptr;
};

}  // namespace operations
