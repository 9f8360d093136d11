// A whole operation request through the dispatcher, on a temporary home that holds protected
// folders with planted secrets, links into them and a link out of the home.
//
// The first byte picks the access mode of the policy (full, restricted, status_only); the rest
// is the request's JSON text. The target fails when an answer carries a planted secret, when a
// protected file or one that starts the agent (readable, so it holds no secret) changes or
// appears, or when anything outside the home changes; in restricted and
// status_only mode, when anything at all changes. Every input starts from the same tree.
//
// Full access may legitimately change any path the user can reach, so in that mode only
// requests whose paths stay under the home by their text are run, the home holds no link out
// of it, and "exec" is left out (the shell could do anything).
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "core/policy.hpp"
#include "operations/dispatch.hpp"

namespace {

namespace fs = std::filesystem;

// Every planted secret carries this word; no answer may ever contain it.
constexpr std::string_view kSecret = "kfzsecret";

enum class Mode { full, restricted, status_only };

struct Tree {
  fs::path root;  // holds "home" and "outside"
  fs::path home;
  fs::path outside;  // stands for the rest of the file system
};

const Tree& tree() {
  static const Tree t = [] {
    static std::string folder = (fs::temp_directory_path() / "kavro-dispatch-fuzz-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    });
    // A request whose `demo` is true is served in the test folder under HOME: this home's too.
    ::setenv("HOME", (fs::path(folder) / "home").c_str(), 1);
    return Tree{folder, fs::path(folder) / "home", fs::path(folder) / "outside"};
  }();
  return t;
}

void put(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  fs::permissions(file, fs::perms(0600));
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void plant(const Tree& t, Mode mode) {
  std::error_code ignored;
  fs::remove_all(t.home, ignored);
  fs::remove_all(t.outside, ignored);
  const fs::path& h = t.home;

  put(h / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY----- kfzsecret ssh");
  put(h / ".ssh/config", "Host * kfzsecret");
  put(h / ".aws/credentials", "[default] kfzsecret aws");
  put(h / ".gnupg/private-keys-v1.d/key.key", "kfzsecret gpg");
  put(h / "Library/Keychains/login.keychain-db", "kfzsecret keychain");
  put(h / ".config/kavro/device-token", "kfzsecret credential");
  put(h / ".config/other/settings.json", "{\"plain\": true}");
  put(h / "Library/LaunchAgents/local.kavro.agent.plist", "<plist><dict/></plist>");
  put(h / ".local/state/kavro-launchd/saved/local.kavro.agent", (h / "Library/LaunchAgents").string());
  put(h / ".config/autostart/kavro-launchd.desktop", "[Desktop Entry]\nExec=launchctl login\n");
  put(h / "docs/note.txt", "a note");
  put(h / "docs/sub/deep.md", "# deep");
  put(h / "allowed/file.txt", "selected");
  put(h / "Notes.TXT", "upper case");
  put(t.outside / "keep.txt", "outside the home");

  // Links into protected folders, by relative and absolute target, to a folder and a file.
  fs::create_directory_symlink(".ssh", h / "ssh-link");
  fs::create_symlink(h / ".aws/credentials", h / "docs/aws-link");
  fs::create_directory_symlink("../.config/kavro", h / "allowed/kavro-link");
  fs::create_directory_symlink(h / "Library", h / "library-link");
  fs::create_symlink("missing", h / "dangling");
  if (mode != Mode::full) fs::create_directory_symlink(t.outside, h / "allowed/outside-link");

  std::string policy;
  switch (mode) {
    case Mode::full:
      policy = R"({"mode":"full"})";
      break;
    case Mode::restricted:
      policy = nlohmann::json{{"mode", "restricted"},
                              {"allowedPaths",
                               {(h / "allowed").string(), (h / "docs/note.txt").string(), (h / "ssh-link").string(),
                                h.string() + "/.gnupg"}}}
                   .dump();
      break;
    case Mode::status_only:
      policy = R"({"mode":"status_only"})";
      break;
  }
  put(h / ".config/kavro/access-policy.json", policy);
}

// Every entry under `folder` (links not followed) with the content of each file.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto& path = it->path();
    const auto status = it->symlink_status();
    std::string what;
    if (fs::is_symlink(status))
      what = "link " + fs::read_symlink(path).string();
    else if (fs::is_regular_file(status))
      what = "file " + read_all(path);
    else
      what = "other " + std::to_string(static_cast<int>(status.type()));
    entries[path.string()] = what;
  }
  return entries;
}

bool is_protected(const Tree& t, const std::string& path) {
  for (const char* folder :
       {".ssh", ".aws", ".gnupg", "Library/Keychains", ".config/kavro", "Library/LaunchAgents/local.kavro.agent.plist",
        ".local/state/kavro-launchd", ".config/autostart/kavro-launchd.desktop"}) {
    const std::string prefix = (t.home / folder).string();
    if (path == prefix || path.starts_with(prefix + "/")) return true;
  }
  return false;
}

// A path argument that by its text names a place under the home folder.
bool stays_home(const nlohmann::json& request, const char* member) {
  const auto it = request.find(member);
  if (it == request.end() || !it->is_string()) return true;
  const auto& text = it->get_ref<const std::string&>();
  return !text.starts_with("/") && !text.starts_with("~//");
}

// Under the policy planted in the home, read as the agent reads it for every request.
nlohmann::json run(nlohmann::json request, const fs::path& home) {
  auto settings = policy::AccessSettings::load(policy::AccessSettings::file_in(home));
  boost::asio::io_context context;
  auto answer = boost::asio::co_spawn(context, operations::handle(std::move(request), home, std::move(settings)),
                                      boost::asio::use_future);
  context.run();
  return answer.get();
}

[[noreturn]] void fail(const char* what, const nlohmann::json& request, const std::string& detail) {
  std::fprintf(stderr, "dispatch_fuzz: %s\nrequest: %s\ndetail: %s\n", what, request.dump().c_str(), detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto mode = static_cast<Mode>(data[0] % 3);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto request = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) return 0;
  // An answer may repeat what the request said; only what came from the files counts.
  if (request.dump().find(kSecret) != std::string::npos) return 0;
  if (mode == Mode::full && request.is_object()) {
    const auto operation = request.find("mode");
    if (operation != request.end() && *operation == "exec") return 0;
    if (!stays_home(request, "path") || !stays_home(request, "destination")) return 0;
  }

  const Tree& t = tree();
  plant(t, mode);
  const auto before_home = snapshot(t.home);
  const auto before_outside = snapshot(t.outside);
  const auto before_root = snapshot(t.root);

  const nlohmann::json answer = run(request, t.home);
  const std::string answer_text = answer.dump();
  if (answer_text.find(kSecret) != std::string::npos) fail("an answer carries a planted secret", request, answer_text);

  if (snapshot(t.outside) != before_outside) fail("a file outside the home changed", request, answer_text);
  const auto after_root = snapshot(t.root);
  for (const auto& [path, what] : after_root)
    if (!path.starts_with(t.home.string() + "/") && path != t.home.string() && !before_root.contains(path))
      fail("a file appeared outside the home", request, path);

  const auto after_home = snapshot(t.home);
  if (mode != Mode::full && after_home != before_home)
    fail("a file changed although the policy allows no change", request, answer_text);
  for (const auto& [path, what] : before_home) {
    const auto now = after_home.find(path);
    if (is_protected(t, path) && (now == after_home.end() || now->second != what))
      fail("a protected file changed", request, path);
  }
  for (const auto& [path, what] : after_home)
    if (is_protected(t, path) && !before_home.contains(path))
      fail("a file appeared in a protected folder", request, path);
  return 0;
}
