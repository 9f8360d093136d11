#include "main/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace agent_log {
namespace {

void write_line(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to; the agent goes on regardless
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void err(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace agent_log
