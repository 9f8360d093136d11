#include "core/file_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The first read takes a 64 KiB answer and the byte that tells a longer source in one go;
// larger sources grow the buffer as they come.
constexpr std::size_t kFirstReadBytes = 64 * 1024 + 1;

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_up_to(int fd, std::size_t limit) {
  std::string bytes;
  std::size_t filled = 0;
  while (filled < limit) {
    if (filled == bytes.size()) bytes.resize(std::min(limit, std::max(kFirstReadBytes, 2 * filled)));
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}
