#include "core/guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <kavro/config_files.hpp>
#include <kavro/job.hpp>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/lookup_watch.hpp"
#include "core/messages.hpp"
#include "core/opened_location.hpp"
#include "core/path_within.hpp"
#include "core/policy.hpp"
#include "core/unique_fd.hpp"

namespace operations {
namespace {

namespace fs = std::filesystem;

// Folders under the home directory that no operation may touch, in the order tested.
constexpr std::array<std::string_view, 5> kProtectedFolders = {kavro::config_folder, ".ssh", ".aws", ".gnupg",
                                                               "Library/Keychains"};

fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  return error ? path : resolved;
}

// Where `path` leads, every link resolved; nothing when it leads nowhere. Opened once and
// judged by what the system records for the descriptor, instead of one look-up per component.
std::optional<fs::path> real_location(const fs::path& path) {
  // O_NONBLOCK: where a lookup-only open does not exist, a FIFO must not hang the open.
  UniqueFd fd(::open(path.c_str(), kLookupOnly | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid() && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  if (fd.valid())
    if (auto location = opened_location(fd.get())) return location;
  // The system could not tell (or would not open it): resolved one component at a time.
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// The target as the file system sees it: canonical; else its canonical parent joined with the
// last component (a file about to be created); else as given.
fs::path resolved_target(const fs::path& path) {
  if (auto resolved = real_location(path)) return *std::move(resolved);

  const fs::path trimmed = without_trailing_separator(path);
  if (!trimmed.has_relative_path()) return path;
  const fs::path last = trimmed.filename();
  if (last.empty() || last == "." || last == "..") return path;
  auto parent = real_location(trimmed.parent_path());
  if (!parent) return path;
  return *parent / last;
}

// The entry named by the last component of `path`, looked up in its folder, opened once and
// located by what the system records for it. Nothing for a path without a plain last component
// (a root, ".", "..", a trailing separator) or whose folder cannot be opened or located.
std::optional<FoundEntry> find_entry(const fs::path& path) {
  const std::string& text = path.native();
  const auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  FoundEntry found;
  found.folder = UniqueFd(::open(folder.c_str(), kLookupOnly | O_DIRECTORY | O_CLOEXEC));
  if (!found.folder.valid()) return std::nullopt;
  auto location = opened_location(found.folder.get());
  if (!location) return std::nullopt;
  found.folder_location = *std::move(location);
  found.name = std::move(name);
  found.exists = ::fstatat(found.folder.get(), found.name.c_str(), &found.info, AT_SYMLINK_NOFOLLOW) == 0;
  return found;
}

// The same as resolved_target, from the entry found in its folder where that is enough: an
// entry that is not a link (or cannot be looked up) lies in its folder's real location.
fs::path resolved_target(const fs::path& path, std::optional<FoundEntry>& found) {
  found = find_entry(path);
  if (found && !(found->exists && S_ISLNK(found->info.st_mode))) return found->location();
  return resolved_target(path);
}

// A variable naming an absolute folder, as the launchctl stand-in reads it; else nothing.
std::optional<fs::path> absolute_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// The place, where it lies under the home as given and as resolved, and where it really lies
// when it (or a folder on its way, such as ~/.config) is a link into a dotfiles folder.
void add_place(std::vector<fs::path>& places, const fs::path& home, const fs::path& canonical_home,
               const fs::path& relative) {
  places.push_back(home / relative);
  places.push_back(canonical_home / relative);
  std::error_code error;
  fs::path real = fs::weakly_canonical(home / relative, error);
  if (!error) places.push_back(std::move(real));
}

void add_absolute_place(std::vector<fs::path>& places, const fs::path& place) {
  places.push_back(place);
  std::error_code error;
  fs::path real = fs::weakly_canonical(place, error);
  if (!error) places.push_back(std::move(real));
}

bool inside_any(const fs::path& target, const std::vector<fs::path>& places) {
  return std::any_of(places.begin(), places.end(), [&](const fs::path& place) { return path_within(target, place); });
}

// `location` is one of `places` or a folder holding one: moving or deleting it would take the
// place along.
bool holds_any(const fs::path& location, const std::vector<fs::path>& places) {
  return std::any_of(places.begin(), places.end(), [&](const fs::path& place) { return path_within(place, location); });
}

// The agent's own entries under /proc: its environment (which held the credential at start),
// memory and open files, under every name that reaches them: "self", "thread-self", its
// process id and the id of each of its threads ("/proc/<tid>" works though it is not listed).
bool own_process_entry(const fs::path& location) {
  auto it = location.begin();
  const auto next = [&] {
    while (it != location.end() && (it->empty() || it->native() == ".")) ++it;
    return it != location.end();
  };
  if (!next() || it->native() != "/") return false;
  ++it;
  if (!next() || it->native() != "proc") return false;
  ++it;
  if (!next()) return false;
  const std::string& name = it->native();
  if (name == "self" || name == "thread-self") return true;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (name == std::to_string(::getpid())) return true;
  // Only looked up for a number under /proc: is it one of this process's threads?
  struct stat info {};
  return ::stat(("/proc/self/task/" + name).c_str(), &info) == 0;
}

// Only restricted mode confines operations to the selected paths; in full mode there is no
// selection to consult (and status_only never gets past the dispatcher).
bool confined_to_selection(const policy::AccessSettings& settings) {
  return settings.mode == policy::AccessMode::restricted;
}

// What starts the agent, under the home: its job definition, which launchd (or the stand-in's
// "login") loads; and outside macOS the stand-in's state, whose saved jobs it loads at login,
// and its autostart entry.
std::array<fs::path, 3> startup_under_home() {
  return {fs::path(kavro::job_folder) / (std::string(kavro::job_label) + ".plist"),
          fs::path(".local/state") / kavro::launchd_state_folder, fs::path(".config") / kavro::autostart_entry};
}

// The variables the stand-in reads: its state folder, the state home and the configuration home.
static_assert(kavro::launchd_state_variable.data()[kavro::launchd_state_variable.size()] == '\0');
constexpr std::array<const char*, 3> kStartupVariables = {kavro::launchd_state_variable.data(), "XDG_STATE_HOME",
                                                          "XDG_CONFIG_HOME"};

// The same, wherever those variables put them.
std::vector<fs::path> startup_elsewhere() {
  std::vector<fs::path> places;
  if (auto state = absolute_variable(kStartupVariables[0])) places.push_back(*state);
  if (auto state = absolute_variable(kStartupVariables[1])) places.push_back(*state / kavro::launchd_state_folder);
  if (auto config = absolute_variable(kStartupVariables[2])) places.push_back(*config / kavro::autostart_entry);
  return places;
}

// Everything the names of the protected places are made from, as one text: the home and the
// stand-in's variables (NUL between them, which none can hold; an unset variable is not "=").
std::string places_key(const fs::path& home) {
  std::string key = home.native();
  for (const char* name : kStartupVariables) {
    key += '\0';
    if (const char* value = std::getenv(name)) {
      key += '=';
      key += value;
    }
  }
  return key;
}

// The names the places are given by, under the home and elsewhere.
std::vector<fs::path> places_named(const fs::path& home) {
  std::vector<fs::path> named = {home};
  for (const std::string_view folder : kProtectedFolders) named.push_back(home / folder);
  for (const auto& place : startup_under_home()) named.push_back(home / place);
  for (auto& place : startup_elsewhere()) named.push_back(std::move(place));
  return named;
}

}  // namespace

ProtectedPlaces::ProtectedPlaces(const fs::path& home) {
  const fs::path canonical_home = canonical_or_given(home);
  homes_ = {home, canonical_home};
  for (const std::string_view folder : kProtectedFolders) add_place(secret_, home, canonical_home, folder);
  for (const auto& place : startup_under_home()) add_place(startup_, home, canonical_home, place);
  for (const auto& place : startup_elsewhere()) add_absolute_place(startup_, place);
}

std::shared_ptr<const ProtectedPlaces> ProtectedPlaces::now(const fs::path& home) {
  // Where the places lie depends on every link on the way to them: kept while none changes.
  static lookup_watch::Kept<std::string, ProtectedPlaces> kept;
  // The names are made again only when what they are made from changes, not for every request.
  static std::mutex named_mutex;
  static std::string named_key;
  static std::shared_ptr<const std::vector<fs::path>> named_last;
  std::string key = places_key(home);
  std::shared_ptr<const std::vector<fs::path>> named;
  {
    const std::lock_guard lock(named_mutex);
    if (!named_last || named_key != key) {
      named_last = std::make_shared<const std::vector<fs::path>>(places_named(home));
      named_key = key;
    }
    named = named_last;
  }
  return kept.get(key, *named, [&] { return ProtectedPlaces(home); });
}

std::optional<Message> ProtectedPlaces::refusal(const fs::path& location, Access access) const {
  if (inside_any(location, secret_) || own_process_entry(location)) return messages::protected_folder;
  if (access == Access::read) return std::nullopt;
  if (inside_any(location, startup_)) return messages::protected_folder;
  // The home folder, a protected place, or any folder above one, wherever it lies.
  if (access == Access::relocate &&
      (holds_any(location, homes_) || holds_any(location, secret_) || holds_any(location, startup_)))
    return messages::protected_folder;
  return std::nullopt;
}

std::optional<Message> allowed(const policy::AccessSettings& settings, const ProtectedPlaces& places,
                               const fs::path& path, Access access, std::optional<FoundEntry>& found) {
  // Tested as given, and resolved, so a link into a protected place is caught.
  found.reset();
  if (auto refusal = places.refusal(path, access)) return refusal;
  if (auto refusal = places.refusal(resolved_target(path, found), access)) return refusal;

  if (confined_to_selection(settings) && !settings.can_access_path(path)) return messages::outside_selection;
  return std::nullopt;
}

std::optional<Message> allowed(const policy::AccessSettings& settings, const ProtectedPlaces& places,
                               const fs::path& path, Access access) {
  std::optional<FoundEntry> found;
  return allowed(settings, places, path, access, found);
}

std::optional<Message> allowed(const policy::AccessSettings& settings, const fs::path& home, const fs::path& path,
                               Access access) {
  return allowed(settings, *ProtectedPlaces::now(home), path, access);
}

Confinement unconfined() { return Confinement(); }

std::optional<Message> Confinement::refusal(int fd) const {
  if (settings_ == nullptr) return std::nullopt;
  const auto location = opened_location(fd);
  if (!location) return messages::protected_folder;
  return refusal_at(*location);
}

std::optional<Message> Confinement::refusal(int fd, const struct stat& info) const {
  if (settings_ == nullptr) return std::nullopt;
  const auto location = opened_location(fd, info);
  if (!location) return messages::protected_folder;
  return refusal_at(*location);
}

std::optional<Message> Confinement::refusal_in(int folder_fd, const fs::path& name) const {
  if (settings_ == nullptr) return std::nullopt;
  const auto location = opened_location(folder_fd);
  if (!location) return messages::protected_folder;
  return refusal_at(*location / name);
}

std::optional<Message> Confinement::refusal(const FoundEntry& found) const {
  return refusal_at(found.location());
}

std::optional<Message> Confinement::refusal_at(const fs::path& location) const {
  if (settings_ == nullptr) return std::nullopt;
  if (auto refusal = places_->refusal(location, access_)) return refusal;
  if (confined_to_selection(*settings_) && !settings_->covers_location(location)) return messages::outside_selection;
  return std::nullopt;
}

}  // namespace operations
