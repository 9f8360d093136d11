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
#include "opened_location.hpp"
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

// Opens a folder only to look names up in it, where the system allows that without reading.
#if defined(O_PATH)
constexpr int kLookupOnly = O_PATH;
#else
constexpr int kLookupOnly = O_RDONLY;
#endif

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
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }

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
// Opens `name` in `folder_fd` again, now for reading, without following a link; only when it is
// still the object the checks judged (`checked`).
int reopen_for_reading(int folder_fd, const char* name, const struct stat& checked, int flags) {
  Descriptor fd(::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return -1;
  if (info.st_dev != checked.st_dev || info.st_ino != checked.st_ino) return -1;
  return fd.release();
}

operations::OrMessage<nlohmann::json> list_entries(int folder_fd, const char* name, const struct stat& checked) {
  Descriptor fd(reopen_for_reading(folder_fd, name, checked, O_DIRECTORY));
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
operations::OrMessage<std::string> read_small_text(int folder_fd, const char* name, const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kMaxFileBytes)) return kNotSmallTextFile;
  Descriptor fd(reopen_for_reading(folder_fd, name, info, 0));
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
  Descriptor root_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.get() < 0) return kFolderUnavailable;
  const auto root = opened_location(root_fd.get());
  if (!root) return kFolderUnavailable;

  // Walk one name at a time from the opened folder, each step opened from the one before
  // without following a link, so what is checked is what is used even if a link appears
  // anywhere along the way meanwhile. The last step stays a name in its folder.
  Descriptor parent(::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0));
  std::string last = ".";
  for (std::size_t i = 0; i < components->size(); ++i) {
    const std::string& name = (*components)[i];
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return kPathNotFound;
    if (S_ISLNK(info.st_mode)) return kSymlinksNotAllowed;
    if (i + 1 == components->size()) {
      last = name;
      break;
    }
    Descriptor next(::openat(parent.get(), name.c_str(), kLookupOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return errno == ELOOP ? kSymlinksNotAllowed : kPathNotFound;
    parent = std::move(next);
  }
  Descriptor target_fd(::openat(parent.get(), last.c_str(), kLookupOnly | O_NOFOLLOW | O_CLOEXEC));
  if (target_fd.get() < 0 || ::fstat(target_fd.get(), &info) != 0) return kPathNotFound;
  if (S_ISLNK(info.st_mode)) return kSymlinksNotAllowed;
  const auto target = opened_location(target_fd.get());
  if (!target) return kPathNotFound;
  if (!path_within(*target, *root)) return kOutsideFolder;
  if (!settings.covers_location(*target)) return kNotAllowed;

  const auto mode_member = request.find("mode");
  const std::string mode = mode_member != request.end() && mode_member->is_string() ? mode_member->get<std::string>() : "";
  nlohmann::json data = {{"path", path_text}, {"readOnly", true}, {"root", kFolderName}};
  if (mode == "list") {
    if (!S_ISDIR(info.st_mode)) return kNotDirectory;
    auto entries = list_entries(parent.get(), last.c_str(), info);
    if (const auto* message = std::get_if<Message>(&entries)) return *message;
    data["entries"] = std::move(std::get<nlohmann::json>(entries));
    return data;
  }
  if (mode == "read") {
    auto content = read_small_text(parent.get(), last.c_str(), info);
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
