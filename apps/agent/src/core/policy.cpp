#include "core/policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <kavro/access_policy.hpp>
#include <kavro/config_files.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>

#include "core/environment.hpp"
#include "core/file_io.hpp"
#include "core/lookup_watch.hpp"
#include "core/path_within.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace policy {
namespace {

namespace fs = std::filesystem;

AccessSettings with_mode(AccessMode mode) {
  AccessSettings settings;
  settings.mode = mode;
  return settings;
}

bool trusted(const struct stat& info) { return S_ISREG(info.st_mode) && (info.st_mode & 077) == 0; }

// The whole file, when it is still a trusted regular file once opened (it may have been
// swapped between the inspection and the open). O_NOFOLLOW keeps a link from being followed;
// O_NONBLOCK keeps a FIFO put in its place from blocking the open.
std::optional<std::string> read_policy_text(const fs::path& file, struct stat& info) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  if (::fstat(fd.get(), &info) != 0 || !trusted(info)) return std::nullopt;
  // No size limit: the file is the user's own.
  return read_up_to(fd.get(), std::string::npos);
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The last policy parsed, kept while the file it came from is unchanged: the same file
// (device and inode), size, modification and change time. A file changed within a second
// before it was read is never kept, since its times may not yet tell it from its next version.
class ParsedPolicyCache {
 public:
  std::optional<AccessSettings> find(const fs::path& file, const struct stat& info) {
    const std::lock_guard lock(mutex_);
    if (!settings_ || file_ != file || !same_file(info)) return std::nullopt;
    return settings_;
  }

  void keep(const fs::path& file, const struct stat& info, const timespec& read_at, const AccessSettings& settings) {
    const std::lock_guard lock(mutex_);
    settings_.reset();
    if (info.st_ctim.tv_sec + 1 >= read_at.tv_sec || info.st_mtim.tv_sec + 1 >= read_at.tv_sec) return;
    file_ = file;
    info_ = info;
    settings_ = settings;
  }

 private:
  bool same_file(const struct stat& info) const {
    return info.st_dev == info_.st_dev && info.st_ino == info_.st_ino && info.st_size == info_.st_size &&
           info.st_mode == info_.st_mode && same_time(info.st_mtim, info_.st_mtim) &&
           same_time(info.st_ctim, info_.st_ctim);
  }

  std::mutex mutex_;
  fs::path file_;
  struct stat info_ {};
  std::optional<AccessSettings> settings_;
};

ParsedPolicyCache& parsed_policies() {
  static ParsedPolicyCache cache;
  return cache;
}

// Parses the policy object; nothing when the text is not exactly one valid policy.
std::optional<AccessSettings> parse(const std::string& text) {
  // The value may only be surrounded by JSON white space; the parser itself would also skip
  // a byte-order mark, which is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  // The parser keeps the last of two equal member names; remember the names seen in the
  // top-level object so a repeated one can be refused.
  bool duplicate = false;
  std::set<std::string> top_level_names;
  const nlohmann::json::parser_callback_t watch_names = [&](int depth, nlohmann::json::parse_event_t event,
                                                            nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !top_level_names.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };

  // Strict: anything but white space after the value makes it invalid.
  const auto document = nlohmann::json::parse(text, watch_names, /*allow_exceptions=*/false);
  if (document.is_discarded() || duplicate || !document.is_object()) return std::nullopt;

  const auto mode = document.find(kavro::policy_member::mode);
  if (mode == document.end() || !mode->is_string()) return std::nullopt;
  AccessSettings settings;
  const auto& name = mode->get_ref<const std::string&>();
  if (name == kavro::access_mode::status_only)
    settings.mode = AccessMode::status_only;
  else if (name == kavro::access_mode::full)
    settings.mode = AccessMode::full;
  else if (name == kavro::access_mode::restricted)
    settings.mode = AccessMode::restricted;
  else
    return std::nullopt;

  const auto paths = document.find(kavro::policy_member::allowed_paths);
  if (paths != document.end()) {
    if (!paths->is_array()) return std::nullopt;
    for (const auto& entry : *paths) {
      if (!entry.is_string()) return std::nullopt;
      settings.allowedPaths.emplace_back(entry.get<std::string>());
    }
  }
  return settings;
}

// Why the policy file is missing. Only a folder on the way that simply does not exist means
// no policy was ever saved; a dangling link (a volume not mounted or not yet synced) or
// something other than a folder in the way may hide one, so nothing is allowed then.
AccessMode missing_file_mode(const fs::path& file) {
  fs::path walked;
  for (const auto& component : file.parent_path()) {
    walked /= component;
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0) return errno == ENOENT ? AccessMode::full : AccessMode::status_only;
    if (S_ISLNK(info.st_mode) && ::stat(walked.c_str(), &info) != 0) return AccessMode::status_only;
    if (!S_ISDIR(info.st_mode)) return AccessMode::status_only;
  }
  return AccessMode::full;
}

// The same, kept while no name on the way to the file's folder has changed.
AccessMode kept_missing_file_mode(const fs::path& file) {
  static lookup_watch::Kept<fs::path, AccessMode> kept;
  return *kept.get(file, {file.parent_path()}, [&] { return missing_file_mode(file); });
}

}  // namespace

std::optional<fs::path> AccessSettings::default_path() {
  const auto home = environment::home_directory();
  if (!home) return std::nullopt;
  return file_in(*home);
}

fs::path AccessSettings::file_in(const fs::path& home) {
  return home / kavro::config_folder / kavro::access_policy_file;
}

AccessSettings AccessSettings::load(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0)
    return with_mode(errno == ENOENT ? kept_missing_file_mode(file) : AccessMode::status_only);
  if (!trusted(info)) return with_mode(AccessMode::status_only);
  if (auto kept = parsed_policies().find(file, info)) return *std::move(kept);

  timespec read_at{};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  struct stat opened {};
  const auto text = read_policy_text(file, opened);
  if (!text || !utf8::is_valid(*text)) return with_mode(AccessMode::status_only);

  auto settings = parse(*text);
  if (!settings) return with_mode(AccessMode::status_only);
  parsed_policies().keep(file, opened, read_at, *settings);
  return *std::move(settings);
}

bool AccessSettings::can_access_path(const fs::path& path) const {
  if (!path.is_absolute() || allowedPaths.empty()) return false;

  // Resolve the target; a path that does not exist yet is judged by its parent.
  std::error_code error;
  bool target_exists = true;
  fs::path target = fs::canonical(path, error);
  if (error) {
    target_exists = false;
    const fs::path trimmed = without_trailing_separator(path);
    if (!trimmed.has_relative_path()) return false;
    target = fs::canonical(trimmed.parent_path(), error);
    if (error) return false;
  }

  return covers(target, target_exists);
}

bool AccessSettings::covers_location(const fs::path& location) const { return covers(location, true); }

bool AccessSettings::covers(const fs::path& target, bool target_exists) const {
  std::error_code error;
  for (const auto& entry : allowedPaths) {
    if (!entry.is_absolute()) continue;
    const fs::path canonical_entry = fs::canonical(entry, error);
    if (error) continue;
    const fs::file_status status = fs::status(canonical_entry, error);
    if (error) continue;
    if (fs::is_directory(status)) {
      if (path_within(target, canonical_entry)) return true;
    } else if (target_exists && path_within(target, canonical_entry) && path_within(canonical_entry, target)) {
      return true;
    }
  }
  return false;
}

}  // namespace policy
