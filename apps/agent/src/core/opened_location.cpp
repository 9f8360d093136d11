#include "core/opened_location.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// What the system records for the descriptor, without asking whether the object still exists.
std::optional<std::filesystem::path> recorded_location(int fd) {
#if defined(F_GETPATH)
  char buffer[MAXPATHLEN];
  if (::fcntl(fd, F_GETPATH, buffer) != 0) return std::nullopt;
  return std::filesystem::path(buffer);
#else
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() || buffer[0] != '/') return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer);
#endif
}

}  // namespace

std::optional<std::filesystem::path> opened_location(int fd) {
#if !defined(F_GETPATH)
  // Linux marks the recorded name of a removed object; only then must its link count tell
  // whether it was removed (a name may end so by itself), which saves a call otherwise.
  auto location = recorded_location(fd);
  if (!location || !location->native().ends_with(" (deleted)")) return location;
#endif
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return opened_location(fd, info);
}

std::optional<std::filesystem::path> opened_location(int fd, const struct stat& info) {
  // A removed file keeps a name in the descriptor table that no longer leads to it.
  if (info.st_nlink == 0) return std::nullopt;
  return recorded_location(fd);
}
