#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Keeps what was worked out from where paths lead (their links resolved) for as long as no name
// looked up on the way can have changed. Every folder in which a name was looked up is watched;
// a change to one of those names, to such a folder itself, or to the mounts ends what was kept.
// Where the system cannot report such changes (or a folder lies on a file system that does not
// report changes made elsewhere, such as a network share), nothing is kept.
namespace lookup_watch {

// One name looked up in one folder while following a path; the folder as it really lies. An
// empty name: the folder's parent was taken ("..").
struct Lookup {
  std::string folder;
  std::string name;
  bool operator==(const Lookup&) const = default;
};

// Every lookup made while following the absolute `path` with its links, in order, up to the
// first name that does not exist or cannot be looked up. Nothing for a relative path.
std::optional<std::vector<Lookup>> lookups_of(const std::filesystem::path& path);

// A number that stays the same while nothing watched has changed; nothing when changes cannot
// be watched here. One system call when nothing happened.
std::optional<std::uint64_t> generation();

// Starts watching the lookups (in their order, so a folder is watched before the names in it
// are); false when one of them cannot be watched.
bool watch(const std::vector<Lookup>& lookups);

// The value `compute` gives for `key`, kept while no name on the way to `paths` has changed.
// Kept only when the lookups, made again once they are watched, are the ones watched and nothing
// changed meanwhile; otherwise the value is worked out afresh and not kept.
template <class Key, class Value>
class Kept {
 public:
  std::shared_ptr<const Value> get(const Key& key, const std::vector<std::filesystem::path>& paths,
                                   const std::function<Value()>& compute) {
    const auto now = generation();
    {
      const std::lock_guard lock(mutex_);
      if (now && value_ && *now == generation_ && key_ == key) return value_;
    }
    const auto before = all_lookups(paths);
    const bool watched = now && before && watch(*before);
    auto value = std::make_shared<const Value>(compute());
    if (watched && all_lookups(paths) == before && generation() == now) {
      const std::lock_guard lock(mutex_);
      key_ = key;
      generation_ = *now;
      value_ = value;
    }
    return value;
  }

 private:
  static std::optional<std::vector<Lookup>> all_lookups(const std::vector<std::filesystem::path>& paths) {
    std::vector<Lookup> all;
    for (const auto& path : paths) {
      auto lookups = lookups_of(path);
      if (!lookups) return std::nullopt;
      all.insert(all.end(), lookups->begin(), lookups->end());
    }
    return all;
  }

  std::mutex mutex_;
  Key key_{};
  std::uint64_t generation_ = 0;
  std::shared_ptr<const Value> value_;
};

}  // namespace lookup_watch
