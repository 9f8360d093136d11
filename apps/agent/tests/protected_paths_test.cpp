// Protected folders reached by their real location (a link into a dotfiles folder), moving or
// deleting a folder that holds one or the home folder, and the files that start the agent,
// through the dispatcher.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/messages.hpp"
#include "core/policy.hpp"
#include "support/dispatch.hpp"
#include "support/temp_home.hpp"

namespace protected_paths_test {

namespace fs = std::filesystem;
namespace messages = operations::messages;
using nlohmann::json;
using policy::AccessMode;
using policy::AccessSettings;

// The answer as one line: "message: <error>" or "data: <data>".
std::string describe(const json& response) {
  if (response.value("ok", false)) return "data: " + response["data"].dump();
  return "message: " + response.value("error", "(no error member)");
}

std::string run_in(const fs::path& home, const AccessSettings& settings, json members) {
  members["type"] = "fs_request";
  members["id"] = "0123abcd-ABCD-4ef0-89ab-0123456789ab";
  return describe(testing_support::dispatch(std::move(members), home, settings));
}

const std::string kRefused = "message: " + std::string(messages::protected_folder.text);

// A home whose ~/.ssh and ~/.config are links into ~/dotfiles, as dotfile managers make them.
class DotfilesHome : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.write("dotfiles/ssh/id_ed25519", "PRIVATE KEY");
    temp_.write("dotfiles/config/kavro/device-token", "kvr_dev_secret");
    temp_.write("dotfiles/config/kavro/access-policy.json", R"({"mode":"full"})");
    temp_.write("dotfiles/config/app/settings.ini", "fine");
    temp_.write("Library/Keychains/login.keychain-db", "keys");
    temp_.write("Docs/a.txt", "alpha");
    fs::create_directory_symlink(home() / "dotfiles/ssh", home() / ".ssh");
    fs::create_directory_symlink(home() / "dotfiles/config", home() / ".config");
  }

  const fs::path& home() const { return temp_.path(); }

  std::string run(const AccessSettings& settings, std::string_view operation, json members) {
    members["mode"] = operation;
    return run_in(home(), settings, std::move(members));
  }

  testing_support::TempHome temp_;
};

TEST_F(DotfilesHome, ReadingOperationsRefuseTheRealLocation) {
  const AccessSettings full{{}, AccessMode::full};
  // The dotfiles folder itself, or the whole home, is what a user selects.
  const AccessSettings restricted{{home() / "dotfiles", home()}, AccessMode::restricted};
  struct Case {
    const char* operation;
    std::string path;
    json extra;
  };
  const Case cases[] = {
      {"read", "~/dotfiles/ssh/id_ed25519", json::object()},
      {"read", "~/dotfiles/config/kavro/device-token", json::object()},
      {"stat", "~/dotfiles/ssh/id_ed25519", json::object()},
      {"stat", "~/dotfiles/config/kavro", json::object()},
      {"list", "~/dotfiles/ssh", json::object()},
      {"list", "~/dotfiles/config/kavro", json::object()},
      {"search", "~/dotfiles/ssh", {{"query", "id"}}},
      {"search", "~/dotfiles/config/kavro", {{"query", "token"}}},
  };
  for (const auto* settings : {&full, &restricted}) {
    for (const auto& c : cases) {
      json members = c.extra;
      members["path"] = c.path;
      EXPECT_EQ(run(*settings, c.operation, members), kRefused)
          << c.operation << " " << c.path << (settings == &full ? " (full)" : " (restricted)");
    }
  }
  // Next to them, the rest of the dotfiles folder stays readable.
  EXPECT_EQ(run(restricted, "read", {{"path", "~/dotfiles/config/app/settings.ini"}}).substr(0, 5), "data:");
  EXPECT_EQ(run(full, "list", {{"path", "~/dotfiles/config"}}).substr(0, 5), "data:");
}

TEST_F(DotfilesHome, WritingIntoTheRealLocationIsRefused) {
  const AccessSettings full{{}, AccessMode::full};
  EXPECT_EQ(run(full, "write", {{"path", "~/dotfiles/config/kavro/access-policy.json"}, {"content", "{}"}}), kRefused);
  EXPECT_EQ(run(full, "write", {{"path", "~/dotfiles/ssh/authorized_keys"}, {"content", "ssh-ed25519 A"}}), kRefused);
}

// "move" and "delete" of a protected folder or of a folder above one, as source or destination.
TEST_F(DotfilesHome, FoldersHoldingAProtectedFolderCannotBeMovedOrDeleted) {
  const AccessSettings full{{}, AccessMode::full};
  temp_.write("Staging/kavro/access-policy.json", R"({"mode":"full"})");
  struct Case {
    const char* operation;
    const char* path;
    const char* destination;  // only for "move"
  };
  const Case refused[] = {
      {"move", "~/.config", "~/cfg"},   {"move", "~/dotfiles", "~/elsewhere"}, {"move", "~/dotfiles/config", "~/cfg"},
      {"move", "~/Library", "~/Lib"},   {"move", "~/.ssh", "~/old-ssh"},       {"move", "~/Staging", "~/Library"},
      {"delete", "~/.config", nullptr}, {"delete", "~/Library", nullptr},      {"delete", "~/dotfiles/config", nullptr},
      {"delete", "~", nullptr},
  };
  for (const auto& c : refused) {
    json members = {{"path", c.path}};
    if (c.destination != nullptr) members["destination"] = c.destination;
    EXPECT_EQ(run(full, c.operation, members), kRefused) << c.operation << " " << c.path;
  }
  EXPECT_TRUE(fs::exists(home() / "dotfiles/config/kavro/device-token"));
  EXPECT_TRUE(fs::is_symlink(home() / ".config"));

  // Folders beside the protected ones move as before.
  EXPECT_EQ(run(full, "move", {{"path", "~/dotfiles/config/app"}, {"destination", "~/app"}}).substr(0, 5), "data:");
  EXPECT_EQ(run(full, "move", {{"path", "~/Docs"}, {"destination", "~/Documents"}}).substr(0, 5), "data:");
}

// With no .config folder at all, a folder holding a forged policy may not be moved into place.
TEST(ProtectedDestination, AFolderCannotBecomeTheSettingsFolder) {
  testing_support::TempHome temp;
  temp.write("forged/kavro/access-policy.json", R"({"mode":"full"})");
  const AccessSettings full{{}, AccessMode::full};
  const json move = {{"mode", "move"}, {"path", "~/forged"}, {"destination", "~/.config"}};
  EXPECT_EQ(run_in(temp.path(), full, move), kRefused);
  EXPECT_FALSE(fs::exists(temp.path() / ".config"));
}

// A home inside a folder the user may change (as in the development layout): no folder above
// the home, nor above where a protected folder really lies, may be moved or deleted, or the
// protected files would be read at the new place and the policy file would vanish with it.
TEST(AboveTheHome, FoldersHoldingTheHomeCannotBeMovedOrDeleted) {
  testing_support::TempHome temp;
  const fs::path base = temp.path() / "base";
  temp.write("base/users/me/.config/kavro/device-token", "kvr_dev_secret");
  temp.write("base/users/me/.config/kavro/access-policy.json", R"({"mode":"full"})");
  temp.write("base/users/me/Docs/a.txt", "alpha");
  temp.write("base/dotfiles/ssh/id_ed25519", "PRIVATE KEY");
  temp.write("base/other/b.txt", "beta");
  fs::create_directory_symlink(base / "dotfiles/ssh", base / "users/me/.ssh");
  // The home as given reaches the real one through a link.
  fs::create_directory_symlink(base / "users/me", base / "link-home");
  const fs::path home = base / "link-home";
  const AccessSettings full{{}, AccessMode::full};

  struct Case {
    const char* operation;
    fs::path path;
    fs::path destination;  // only for "move"
  };
  const Case refused[] = {
      {"move", base, temp.path() / "moved"},
      {"move", base / "users", base / "moved"},
      {"move", base / "users/me", base / "moved"},
      {"move", base / "link-home", base / "moved"},
      {"move", base / "dotfiles", base / "moved"},
      {"move", base / "other", base / "users"},
      {"delete", base, {}},
      {"delete", base / "users", {}},
      {"delete", base / "dotfiles", {}},
      {"delete", "/", {}},
  };
  for (const auto& c : refused) {
    json members = {{"mode", c.operation}, {"path", c.path.string()}};
    if (!c.destination.empty()) members["destination"] = c.destination.string();
    EXPECT_EQ(run_in(home, full, members), kRefused) << c.operation << " " << c.path;
  }
  EXPECT_TRUE(fs::exists(base / "users/me/.config/kavro/device-token"));
  EXPECT_TRUE(fs::exists(base / "dotfiles/ssh/id_ed25519"));
  EXPECT_TRUE(fs::is_symlink(home));

  // A folder beside them moves as before.
  const json beside = {
      {"mode", "move"}, {"path", (base / "other").string()}, {"destination", (base / "else").string()}};
  EXPECT_EQ(run_in(home, full, beside).substr(0, 5), "data:");
}

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The files that start the agent, under the home: its job definition, the launchctl stand-in's
// saved jobs and state, and the stand-in's autostart entry.
const std::vector<std::string> kStartupFiles = {
    "Library/LaunchAgents/local.kavro.agent.plist",
    ".local/state/kavro-launchd/saved/local.kavro.agent",
    ".local/state/kavro-launchd/jobs/local.kavro.agent/print",
    ".config/autostart/kavro-launchd.desktop",
};

// Their folders, which may not be moved away (to be replaced) or put in place.
const std::vector<std::string> kStartupFolders = {
    "Library/LaunchAgents", ".local", ".local/state", ".local/state/kavro-launchd", ".local/state/kavro-launchd/saved",
    ".config/autostart",
};

class StartupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& file : kStartupFiles) temp_.write(file, "MARK " + file);
    temp_.write("Docs/evil.txt", "MARK evil");
  }
  const fs::path& home() const { return temp_.path(); }

  std::string run(std::string_view operation, json members) {
    members["mode"] = operation;
    return run_in(home(), full_, std::move(members));
  }

  testing_support::TempHome temp_;
  const AccessSettings full_{{}, AccessMode::full};
};

TEST_F(StartupFiles, ReadableButNeverChanged) {
  for (const auto& file : kStartupFiles) {
    const std::string path = "~/" + file;
    EXPECT_EQ(run("read", {{"path", path}}).substr(0, 5), "data:") << file;
    EXPECT_EQ(run("write", {{"path", path}, {"content", "[Desktop Entry]\nExec=evil"}}), kRefused) << "write " << file;
    EXPECT_EQ(run("edit", {{"path", path}, {"old", "MARK"}, {"new", "EVIL"}}), kRefused) << "edit " << file;
    EXPECT_EQ(run("move", {{"path", path}, {"destination", "~/moved"}}), kRefused) << "move " << file;
    EXPECT_EQ(run("move", {{"path", "~/Docs/evil.txt"}, {"destination", path}}), kRefused) << "move onto " << file;
    EXPECT_EQ(run("delete", {{"path", path}}), kRefused) << "delete " << file;
  }
  for (const auto& folder : kStartupFolders)
    EXPECT_EQ(run("move", {{"path", "~/" + folder}, {"destination", "~/moved"}}), kRefused) << "move " << folder;
  EXPECT_EQ(run("mkdir", {{"path", "~/.local/state/kavro-launchd/new"}}), kRefused);

  for (const auto& file : kStartupFiles) EXPECT_EQ(file_text(home() / file), "MARK " + file) << file;
  EXPECT_FALSE(fs::exists(home() / "moved"));
  EXPECT_EQ(file_text(home() / "Docs/evil.txt"), "MARK evil");
  // Beside them, the folder above stays usable.
  EXPECT_EQ(run("write", {{"path", "~/.local/state/other.txt"}, {"content", "x"}}).substr(0, 5), "data:");
}

TEST_F(StartupFiles, CannotBeCreatedOrPutInPlace) {
  for (const auto& file : kStartupFiles) fs::remove(home() / file);
  temp_.write("staged/local.kavro.agent.plist", "MARK staged");
  for (const auto& file : kStartupFiles) {
    const std::string path = "~/" + file;
    EXPECT_EQ(run("write", {{"path", path}, {"content", "evil"}}), kRefused) << "write " << file;
    EXPECT_EQ(run("move", {{"path", "~/Docs/evil.txt"}, {"destination", path}}), kRefused) << "move onto " << file;
  }
  // A folder holding a forged definition may not become the definitions' folder.
  fs::remove_all(home() / "Library");
  EXPECT_EQ(run("move", {{"path", "~/staged"}, {"destination", "~/Library/LaunchAgents"}}), kRefused);
  fs::remove_all(home() / ".local");
  EXPECT_EQ(run("mkdir", {{"path", "~/.local"}}).substr(0, 5), "data:");
  EXPECT_EQ(run("mkdir", {{"path", "~/.local/state"}}).substr(0, 5), "data:");
  EXPECT_EQ(run("mkdir", {{"path", "~/.local/state/kavro-launchd"}}), kRefused);
  for (const auto& file : kStartupFiles) EXPECT_FALSE(fs::exists(home() / file)) << file;
  EXPECT_FALSE(fs::exists(home() / "Library"));
}

// Where the variables the stand-in reads put its state folder and autostart entry.
TEST(StartupFilesElsewhere, FollowTheStandInsVariables) {
  testing_support::TempHome temp;
  const std::map<std::string, fs::path> variables = {
      {"KAVRO_LAUNCHD_STATE_DIR", temp.path() / "state-dir"},
      {"XDG_STATE_HOME", temp.path() / "xdg-state"},
      {"XDG_CONFIG_HOME", temp.path() / "xdg-config"},
  };
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& [name, value] : variables) {
    const char* old = std::getenv(name.c_str());
    saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  const std::vector<fs::path> files = {
      temp.path() / "state-dir/saved/local.kavro.agent",
      temp.path() / "xdg-state/kavro-launchd/saved/local.kavro.agent",
      temp.path() / "xdg-config/autostart/kavro-launchd.desktop",
  };
  const AccessSettings full{{}, AccessMode::full};
  for (const auto& file : files) {
    temp.write(file.lexically_relative(temp.path()), "MARK");
    EXPECT_EQ(run_in(temp.path() / "home", full, {{"mode", "write"}, {"path", file.string()}, {"content", "x"}}),
              kRefused)
        << file;
    EXPECT_EQ(file_text(file), "MARK") << file;
  }
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// Where the protected folders lie is kept between requests; a link made, re-pointed or removed
// on the way to one afterwards must count from the next request on.
struct LaterChange {
  const char* name;
  void (*arrange)(const fs::path& base);
  void (*change)(const fs::path& base);
  const char* read;  // under `base`; readable before the change, protected after it
};

void PrintTo(const LaterChange& c, std::ostream* os) { *os << c.name; }

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Replaces whatever `name` is with a link to `target`, in one step.
void point(const fs::path& name, const fs::path& target) {
  const fs::path staged = name.string() + ".new";
  fs::create_symlink(target, staged);
  fs::rename(staged, name);
}

class ProtectedPlacesChange : public ::testing::TestWithParam<LaterChange> {};

TEST_P(ProtectedPlacesChange, CountsFromTheNextRequest) {
  const auto& c = GetParam();
  testing_support::TempHome temp;
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "home");
  c.arrange(base);
  // The home as the agent is given it: through a link, as in the case that re-points it.
  if (!fs::exists(base / "link-home")) fs::create_directory_symlink(base / "home", base / "link-home");
  const AccessSettings full{{}, AccessMode::full};
  const json read = {{"mode", "read"}, {"path", (base / c.read).string()}};

  ASSERT_EQ(run_in(base / "link-home", full, read).substr(0, 5), "data:") << c.read;
  c.change(base);
  EXPECT_EQ(run_in(base / "link-home", full, read), kRefused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectedPlacesChange,
    ::testing::Values(
        LaterChange{"ssh_becomes_a_link_into_dotfiles",
                    [](const fs::path& base) { put(base / "home/dotfiles/ssh/id", "KEY"); },
                    [](const fs::path& base) { point(base / "home/.ssh", base / "home/dotfiles/ssh"); },
                    "home/dotfiles/ssh/id"},
        LaterChange{"config_becomes_a_link_into_dotfiles",
                    [](const fs::path& base) { put(base / "home/dotfiles/config/kavro/device-token", "KEY"); },
                    [](const fs::path& base) { point(base / "home/.config", "dotfiles/config"); },
                    "home/dotfiles/config/kavro/device-token"},
        LaterChange{"ssh_link_re_pointed",
                    [](const fs::path& base) {
                      put(base / "home/a/ssh/id", "KEY");
                      put(base / "home/b/ssh/id", "KEY");
                      point(base / "home/.ssh", "a/ssh");
                    },
                    [](const fs::path& base) { point(base / "home/.ssh", "b/ssh"); }, "home/b/ssh/id"},
        LaterChange{"a_link_on_the_way_re_pointed",
                    [](const fs::path& base) {
                      put(base / "store1/ssh/id", "KEY");
                      put(base / "store2/ssh/id", "KEY");
                      point(base / "home/dotfiles", base / "store1");
                      point(base / "home/.ssh", "dotfiles/ssh");
                    },
                    [](const fs::path& base) { point(base / "home/dotfiles", base / "store2"); }, "store2/ssh/id"},
        LaterChange{"folder_on_the_way_moved_away_for_a_link",
                    [](const fs::path& base) {
                      put(base / "home/dotfiles/ssh/id", "KEY");
                      put(base / "store/ssh/id", "KEY");
                      point(base / "home/.ssh", "dotfiles/ssh");
                    },
                    [](const fs::path& base) {
                      fs::rename(base / "home/dotfiles", base / "old-dotfiles");
                      point(base / "home/dotfiles", base / "store");
                    },
                    "store/ssh/id"},
        LaterChange{"home_link_re_pointed",
                    [](const fs::path& base) {
                      put(base / "other/.ssh/id", "KEY");
                      fs::create_directory_symlink(base / "home", base / "link-home");
                    },
                    [](const fs::path& base) { point(base / "link-home", base / "other"); }, "other/.ssh/id"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace protected_paths_test
