// Protected folders reached by their real location (a link into a dotfiles folder), and moving
// or deleting a folder that holds one, through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "operations/messages.hpp"
#include "policy.hpp"
#include "support/dispatch.hpp"
#include "support/temp_home.hpp"

namespace {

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

}  // namespace
