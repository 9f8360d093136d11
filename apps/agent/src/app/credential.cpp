#include "app/credential.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <kavro/agent_environment.hpp>
#include <optional>

#include "app/trim.hpp"
#include "core/environment.hpp"
#include "core/file_io.hpp"
#include "core/utf8.hpp"

namespace {

constexpr std::size_t kMinCredentialBytes = 32;
constexpr std::size_t kMaxCredentialBytes = 256;

// A system error as "<description> (os error N)", unquoted.
StartupError system_error(int code) {
  return StartupError{std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")", false};
}

std::variant<std::string, StartupError> read_token_file(const std::string& file) {
  struct stat info {};
  // A link, even to a good file, is refused: the path itself must be the regular file.
  if (::lstat(file.c_str(), &info) != 0) return system_error(errno);
  if (!S_ISREG(info.st_mode)) return StartupError{"Token file must be a regular file"};
  if ((info.st_mode & 077) != 0) return StartupError{"Token file must be private (chmod 600)"};

  // Not following a link, and not blocking on a FIFO swapped in since the inspection.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return system_error(errno);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return StartupError{"Token file must be a regular file"};
  }
  auto content = read_up_to(fd, std::string::npos);
  const int read_error = errno;
  ::close(fd);
  if (!content) return system_error(read_error);
  if (!utf8::is_valid(*content)) return StartupError{"stream did not contain valid UTF-8", false};
  return *std::move(content);
}

// Overwrites the text in place, through a volatile pointer so the stores are not left out.
void wipe(char* text) {
  volatile char* byte = text;
  for (std::size_t left = std::strlen(text); left > 0; --left) *byte++ = '\0';
}

}  // namespace

bool is_valid_credential(std::string_view credential) {
  const auto trimmed = trim_white_space(credential);
  if (trimmed.size() < kMinCredentialBytes || trimmed.size() > kMaxCredentialBytes) return false;
  return std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    const bool white = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
    return byte < 0x80 && !white;
  });
}

std::variant<std::string, StartupError> token() {
  std::string raw;
  if (const auto file = environment::variable(kavro::device_token_file_variable)) {
    auto content = read_token_file(*file);
    if (auto* error = std::get_if<StartupError>(&content)) return *error;
    raw = std::move(std::get<std::string>(content));
  } else {
    const std::string name(kavro::device_token_variable);
    char* value = std::getenv(name.c_str());
    if (value == nullptr) return StartupError{"NotPresent", false};
    raw = value;
    // Every shell command inherits the environment: the secret leaves it once it has been
    // read (before any other thread runs). unsetenv only drops the entry from the list; the
    // text stays in the start-up block, which the system shows as /proc/<pid>/environ, so it
    // is wiped there first.
    wipe(value);
    ::unsetenv(name.c_str());
    // The value is a secret: name the problem, never the value.
    if (!utf8::is_valid(raw)) return StartupError{"NotUnicode", false};
  }
  if (!is_valid_credential(raw)) return StartupError{"Invalid Kavro device credential"};
  return std::string(trim_white_space(raw));
}
