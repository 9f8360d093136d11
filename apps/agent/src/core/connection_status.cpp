#include "core/connection_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <kavro/agent_environment.hpp>
#include <kavro/config_files.hpp>
#include <kavro/status_file.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "core/environment.hpp"
#include "core/file_io.hpp"
#include "core/json_text.hpp"
#include "core/storage.hpp"

namespace connection_status {
namespace {

// The description a caller logs when the location has no parent directory to write into.
class MissingParentCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "connection_status"; }
  std::string message(int) const override { return "missing parent"; }
};

std::error_code missing_parent() {
  static const MissingParentCategory category;
  return {1, category};
}

std::error_code last_error() { return {errno, std::system_category()}; }

long seconds_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : static_cast<long>(seconds);
}

// Creates the temporary file afresh, so a link planted at its name cannot redirect the write.
// A leftover at that name (a failed write of ours, or of a dead process with the same id) is
// removed first, but only when it is a regular file of this user.
int create_temporary(const std::filesystem::path& temporary) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temporary.c_str(), kFlags, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat info {};
  if (::lstat(temporary.c_str(), &info) != 0) return -1;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    errno = EEXIST;
    return -1;
  }
  if (::unlink(temporary.c_str()) != 0) return -1;
  return ::open(temporary.c_str(), kFlags, 0600);
}

}  // namespace

std::optional<std::filesystem::path> path(Channel channel) {
  const auto override_variable =
      channel == Channel::account ? kavro::account_status_file_variable : kavro::mcp_status_file_variable;
  if (auto value = environment::variable(override_variable)) return std::filesystem::path(*value);
  const auto home = environment::home_directory();
  if (!home) return std::nullopt;
  const auto file = channel == Channel::account ? kavro::account_status_file : kavro::mcp_status_file;
  return *home / kavro::config_folder / file;
}

std::filesystem::path temporary_path(const std::filesystem::path& location, Channel channel, long pid) {
  auto temporary = location;
  temporary.replace_extension("tmp-" + std::to_string(pid) + "-" + std::string(display_name(channel)));
  return temporary;
}

std::error_code connected(Channel channel) {
  const auto location = path(channel);
  if (!location) return {};
  if (location->empty() || !location->has_filename() || *location == location->root_path()) return missing_parent();
  const auto parent = location->parent_path();

  std::error_code error;
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, error);
    if (error) return error;
  }
  // The folder holds the credential too, so it is kept private at every write.
  if (::chmod(parent.c_str(), 0700) != 0) return last_error();

  const long pid = static_cast<long>(::getpid());
  namespace member = kavro::status_member;
  const nlohmann::json status = {{member::channel, std::string(display_name(channel))},
                                 {member::connected, true},
                                 {member::last_heartbeat, seconds_since_epoch()},
                                 {member::pid, pid}};
  const std::string text = json_text(status);

  const auto temporary = temporary_path(*location, channel, pid);
  const int fd = create_temporary(temporary);
  if (fd < 0) return last_error();
  const bool written = write_all(fd, text);
  const std::error_code write_error = written ? std::error_code{} : last_error();
  const bool synced = written && sync_to_storage(fd);
  const std::error_code sync_error = written && !synced ? last_error() : std::error_code{};
  const bool closed = ::close(fd) == 0;
  if (write_error) return write_error;
  if (sync_error) return sync_error;
  if (!closed) return last_error();

  if (::rename(temporary.c_str(), location->c_str()) != 0) return last_error();
  return {};
}

void disconnected(Channel channel) {
  if (const auto location = path(channel)) ::unlink(location->c_str());
}

}  // namespace connection_status
