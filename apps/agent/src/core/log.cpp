#include "core/log.hpp"

#include <unistd.h>

#include <string>

#include "core/file_io.hpp"

namespace agent_log {
namespace {

void write_line(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  // Nowhere to log to: the agent goes on regardless.
  (void)write_all(fd, text);
}

}  // namespace

void out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void err(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace agent_log
