#include "test_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "environment.hpp"
#include "operations/messages.hpp"
#include "operations/response.hpp"
#include "path_within.hpp"
#include "policy.hpp"
#include "utf8.hpp"

namespace test_fs {
namespace {

namespace fs = std::filesystem;
using operations::Message;
using operations::Outcome;

// Texts of the test-folder handler, word for word as the gateway expects them. Those it
// shares with the other operations come from operations/messages.hpp.
constexpr Message kPolicyMissing{"device policy missing"};
constexpr Message kAccessDisabled{"device access is disabled in Kavro settings"};
constexpr Message kInvalidRelativePath{"invalid relative path"};
constexpr Message kFolderMissing{"test folder missing"};
constexpr Message kFolderUnavailable{"test folder unavailable"};
constexpr Message kSymlinksNotAllowed{"symlinks are not allowed"};
constexpr Message kPathNotFound{"path not found"};
constexpr Message kOutsideFolder{"outside test folder"};
constexpr Message kNotAllowed{"path not allowed by device access settings"};
constexpr Message kNotDirectory{"not a directory"};
constexpr Message kDirectoryUnreadable{"directory unreadable"};
constexpr Message kFileUnreadable{"file unreadable"};
constexpr Message kNotSmallTextFile{"not a small text file"};
constexpr Message kUnsupportedOperation{"unsupported operation"};

constexpr std::string_view kFolderName = "Kavro-Test";
constexpr std::size_t kIdBytes = 36;
constexpr std::size_t kMaxRelativePathBytes = 240;
constexpr std::size_t kListLimit = 100;
constexpr std::size_t kMaxFileBytes = 16384;

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class Directory {
 public:
  explicit Directory(DIR* dir) : dir_(dir) {}
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// The plain-name components of a relative path, or nothing when it breaks a rule: too long,
// a NUL, absolute, or a ".." component. "." and empty components name nothing.
std::optional<std::vector<std::string>> relative_components(std::string_view text) {
  if (text.size() > kMaxRelativePathBytes || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with('/')) return std::nullopt;
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view component = text.substr(start, end - start);
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") names.emplace_back(component);
    start = end + 1;
  }
  return names;
}

std::string_view entry_type(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "symlink";
  return "other";
}

// The first 100 entries in enumeration order, each with its own type, sorted by name.
operations::OrMessage<nlohmann::json> list_entries(const fs::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return kDirectoryUnreadable;
  Directory dir(::fdopendir(fd.get()));
  if (dir.get() == nullptr) return kDirectoryUnreadable;
  fd.release();  // the directory stream owns it now

  struct Entry {
    std::string name;
    std::string_view type;
  };
  std::vector<Entry> entries;
  while (entries.size() < kListLimit) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return kDirectoryUnreadable;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string_view type;
    switch (entry->d_type) {
      case DT_DIR: type = "directory"; break;
      case DT_REG: type = "file"; break;
      case DT_LNK: type = "symlink"; break;
      case DT_UNKNOWN: {
        struct stat info {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
          return operations::messages::metadata_unavailable;
        type = entry_type(info.st_mode);
        break;
      }
      default: type = "other"; break;
    }
    entries.push_back({utf8::lossy(name), type});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  nlohmann::json listed = nlohmann::json::array();
  for (const auto& entry : entries) listed.push_back({{"name", entry.name}, {"type", entry.type}});
  return listed;
}

// A regular file of at most 16 KiB of UTF-8 text.
operations::OrMessage<std::string> read_small_text(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return kFileUnreadable;
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxFileBytes)) return kNotSmallTextFile;
  // The path was checked link by link; O_NOFOLLOW keeps a link swapped in since from being followed.
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return kFileUnreadable;
  std::string text(kMaxFileBytes + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kFileUnreadable;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kMaxFileBytes) return operations::messages::file_too_large;
  text.resize(size);
  if (!utf8::is_valid(text)) return operations::messages::only_utf8;
  return text;
}

Outcome serve(const nlohmann::json& request) {
  const auto policy_file = policy::AccessSettings::default_path();
  if (!policy_file) return kPolicyMissing;
  const auto settings = policy::AccessSettings::load(*policy_file);
  if (settings.mode == policy::AccessMode::status_only) return kAccessDisabled;

  // Only HOME: the test folder never lives under USERPROFILE.
  const auto home = environment::variable("HOME");
  if (!home) return operations::messages::home_unavailable;

  const auto path_member = request.find("path");
  const std::string path_text =
      path_member != request.end() && path_member->is_string() ? path_member->get<std::string>() : ".";
  const auto components = relative_components(path_text);
  if (!components) return kInvalidRelativePath;

  // The folder itself must be a real folder, not a link to one.
  const fs::path folder = fs::path(*home) / kFolderName;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return kFolderMissing;
  if (!S_ISDIR(info.st_mode)) return kFolderUnavailable;
  std::error_code error;
  const fs::path root = fs::canonical(folder, error);
  if (error) return kFolderUnavailable;

  // Walk one name at a time so that no link anywhere along the way is followed.
  fs::path walked = root;
  for (const auto& name : *components) {
    walked /= name;
    if (::lstat(walked.c_str(), &info) != 0) return kPathNotFound;
    if (S_ISLNK(info.st_mode)) return kSymlinksNotAllowed;
  }
  const fs::path target = fs::canonical(walked, error);
  if (error) return kPathNotFound;
  if (!path_within(target, root)) return kOutsideFolder;
  if (!settings.can_access_path(target)) return kNotAllowed;

  const auto mode_member = request.find("mode");
  const std::string mode = mode_member != request.end() && mode_member->is_string() ? mode_member->get<std::string>() : "";
  nlohmann::json data = {{"path", path_text}, {"readOnly", true}, {"root", kFolderName}};
  if (mode == "list") {
    if (::stat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return kNotDirectory;
    auto entries = list_entries(target);
    if (const auto* message = std::get_if<Message>(&entries)) return *message;
    data["entries"] = std::move(std::get<nlohmann::json>(entries));
    return data;
  }
  if (mode == "read") {
    auto content = read_small_text(target);
    if (const auto* message = std::get_if<Message>(&content)) return *message;
    data["content"] = std::move(std::get<std::string>(content));
    return data;
  }
  return kUnsupportedOperation;
}

}  // namespace

nlohmann::json handle(const nlohmann::json& request) {
  const std::string id = operations::request_id(request);
  // Only the length counts here; the dispatcher is stricter.
  if (id.size() != kIdBytes) return operations::response(id, operations::messages::invalid_request_id);
  return operations::response(id, serve(request));
}

}  // namespace test_fs
