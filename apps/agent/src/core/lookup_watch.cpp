#include "core/lookup_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#if defined(__linux__)
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>

#include <array>
#include <map>
#include <set>

#include "core/unique_fd.hpp"
#endif

namespace lookup_watch {
namespace {

namespace fs = std::filesystem;

// As many links as the system follows on one path before it gives up.
constexpr int kMaxLinks = 40;

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parent_of(const std::string& folder) {
  const auto slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// The components of `path` after its root, in front of what is still pending.
void put_in_front(std::deque<std::string>& pending, const fs::path& path) {
  std::vector<std::string> components;
  for (const auto& component : path.relative_path()) components.push_back(component.native());
  pending.insert(pending.begin(), components.begin(), components.end());
}

std::optional<std::string> link_text(const std::string& link, const struct stat& info) {
  std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
  const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
  // A link re-pointed meanwhile to a longer text does not fit: it is read as it was, or not at all.
  if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace

std::optional<std::vector<Lookup>> lookups_of(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::vector<Lookup> lookups;
  std::deque<std::string> pending;
  put_in_front(pending, path);
  std::string folder = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      lookups.push_back({folder, {}});
      folder = parent_of(folder);
      continue;
    }
    lookups.push_back({folder, name});
    const std::string next = joined(folder, name);
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) break;
    if (S_ISLNK(info.st_mode)) {
      const auto target = ++links <= kMaxLinks ? link_text(next, info) : std::nullopt;
      if (!target) break;
      if (fs::path(*target).is_absolute()) folder = "/";
      put_in_front(pending, *target);
      continue;
    }
    // Nothing more can be looked up in anything but a folder.
    if (!S_ISDIR(info.st_mode)) break;
    folder = next;
  }
  return lookups;
}

#if defined(__linux__)

namespace {

// File systems whose changes, wherever they are made, reach inotify: local ones. A network
// share changed from another computer would not report it.
bool reports_every_change(const struct statfs& info) {
  constexpr std::array<unsigned long, 8> kLocal = {EXT4_SUPER_MAGIC,      XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                                                   TMPFS_MAGIC,           RAMFS_MAGIC,     F2FS_SUPER_MAGIC,
                                                   OVERLAYFS_SUPER_MAGIC, 0x2FC12FC1 /* zfs */};
  const auto type = static_cast<unsigned long>(info.f_type);
  for (const auto local : kLocal)
    if (type == local) return true;
  return false;
}

// Folders watched at most; past that the watch starts over.
constexpr std::size_t kMaxFolders = 256;

constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

class Watcher {
 public:
  static Watcher& instance() {
    static Watcher watcher;
    return watcher;
  }

  std::optional<std::uint64_t> generation() {
    const std::lock_guard lock(mutex_);
    if (!ready()) return std::nullopt;
    std::array<pollfd, 2> watched = {{{changes_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}}};
    if (::poll(watched.data(), watched.size(), 0) < 0) return ++generation_;
    if ((watched[1].revents & (POLLPRI | POLLERR)) != 0) ++generation_;
    if ((watched[0].revents & POLLIN) != 0) take_events();
    return generation_;
  }

  bool watch(const std::vector<Lookup>& lookups) {
    const std::lock_guard lock(mutex_);
    if (!ready()) return false;
    if (names_.size() > kMaxFolders) start_over();
    for (const auto& lookup : lookups) {
      struct statfs kind {};
      if (::statfs(lookup.folder.c_str(), &kind) != 0 || !reports_every_change(kind)) return false;
      const int folder = ::inotify_add_watch(changes_.get(), lookup.folder.c_str(), kWatchedEvents);
      if (folder < 0) return false;
      auto& names = names_[folder];
      if (!lookup.name.empty()) names.insert(lookup.name);
    }
    return true;
  }

 private:
  Watcher()
      : changes_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

  bool ready() const { return changes_.valid() && mounts_.valid(); }

  void start_over() {
    changes_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    names_.clear();
    ++generation_;
  }

  // Counts a change when an event concerns a name looked up, or a watched folder itself.
  void take_events() {
    alignas(inotify_event) std::array<char, 8192> buffer;
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(changes_.get(), buffer.data(), buffer.size());
      // Events that could not be read may have told of a change.
      if (n < 0 && errno != EAGAIN && errno != EINTR) changed = true;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_IGNORED) != 0) names_.erase(event->wd);
        const auto names = names_.find(event->wd);
        // The name comes padded with NULs.
        if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0 || event->len == 0 || names == names_.end() ||
            names->second.contains(std::string(event->name)))
          changed = true;
      }
    }
    if (changed) ++generation_;
  }

  std::mutex mutex_;
  UniqueFd changes_;
  UniqueFd mounts_;
  std::map<int, std::set<std::string>> names_;
  std::uint64_t generation_ = 0;
};

}  // namespace

std::optional<std::uint64_t> generation() { return Watcher::instance().generation(); }
bool watch(const std::vector<Lookup>& lookups) { return Watcher::instance().watch(lookups); }

#else

// No watch here: every value is worked out afresh.
std::optional<std::uint64_t> generation() { return std::nullopt; }
bool watch(const std::vector<Lookup>&) { return false; }

#endif

}  // namespace lookup_watch
