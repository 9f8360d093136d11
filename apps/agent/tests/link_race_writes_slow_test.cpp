// The modifying operations while another thread keeps swapping a folder on the way between a
// real folder and a link to a protected folder: what was checked must be where the change
// lands, so nothing inside the protected folder is ever created, changed or removed. Bounded
// in iterations; each test races a few thousand requests against the swapping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/json_text.hpp"
#include "core/policy.hpp"
#include "core/unique_fd.hpp"
#include "support/dispatch.hpp"
#include "support/swapper.hpp"
#include "support/temp_home.hpp"

namespace link_race_writes_slow_test {

namespace fs = std::filesystem;
using nlohmann::json;
using policy::AccessMode;
using policy::AccessSettings;
using testing_support::Swapper;

constexpr int kIterations = 2000;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every entry under `folder` (links not followed) with its kind, inode and, for a file, its
// content: a rewrite with the same text still shows, as a new inode.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    std::string what = std::to_string(info.st_mode) + " " + std::to_string(info.st_ino);
    if (S_ISREG(info.st_mode)) what += " " + contents(entry.path());
    entries[entry.path().string()] = what;
  }
  return entries;
}

// ~/pub/dir is in turn a real folder and a link to ~/.ssh; both hold the same names.
class WriteRace : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {".ssh", "pub/dir"}) {
      const fs::path base = home() / folder;
      temp_.write(base / "id_rsa", std::string(folder) == ".ssh" ? "PRIVATE KEY" : "PUBLIC KEY");
      temp_.write(base / "victim", "victim");
      fs::create_directory(base / "empty-dir");
    }
    temp_.write("pub/outside.txt", "outside");
    fs::create_directory_symlink(home() / ".ssh", home() / "pub/dir.other");
    // The real folder stays reachable whatever name it has at the moment.
    real_ = UniqueFd(::open((home() / "pub/dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(real_.valid());
    protected_before_ = snapshot(home() / ".ssh");
  }

  const fs::path& home() const { return temp_.path(); }

  // Runs the request `kIterations` times while ~/pub/dir flips, with `restore` putting the real
  // folder back as it was after each; then nothing inside ~/.ssh may differ.
  template <class Restore>
  void race(std::string_view operation, json members, Restore restore) {
    members["mode"] = operation;
    members["type"] = "fs_request";
    members["id"] = "0123abcd-ABCD-4ef0-89ab-0123456789ab";
    int carried_out = 0;
    {
      Swapper swapper(home() / "pub/dir", home() / "pub/dir.other");
      for (int i = 0; i < kIterations; ++i) {
        const json response = testing_support::dispatch(members, home(), full_);
        if (response.value("ok", false)) ++carried_out;
        restore();
      }
    }
    EXPECT_EQ(snapshot(home() / ".ssh"), protected_before_) << operation << " changed the protected folder";
    EXPECT_GT(carried_out, 0) << operation << " was never carried out in the real folder";
  }

  testing_support::TempHome temp_;
  UniqueFd real_;
  std::map<std::string, std::string> protected_before_;
  const AccessSettings full_{{}, AccessMode::full};
};

TEST_F(WriteRace, WriteChangesNothingProtected) {
  race("write", {{"path", "~/pub/dir/id_rsa"}, {"content", "PUBLIC KEY"}}, [] {});
}

TEST_F(WriteRace, WriteCreatesNothingProtected) {
  race("write", {{"path", "~/pub/dir/new.txt"}, {"content", "new"}}, [this] { ::unlinkat(real_.get(), "new.txt", 0); });
}

TEST_F(WriteRace, EditChangesNothingProtected) {
  race("edit", {{"path", "~/pub/dir/id_rsa"}, {"old", "KEY"}, {"new", "KEY"}}, [] {});
}

TEST_F(WriteRace, MkdirCreatesNothingProtected) {
  race("mkdir", {{"path", "~/pub/dir/made"}}, [this] { ::unlinkat(real_.get(), "made", AT_REMOVEDIR); });
}

TEST_F(WriteRace, DeleteRemovesNothingProtected) {
  race("delete", {{"path", "~/pub/dir/victim"}},
       [this] { UniqueFd fd(::openat(real_.get(), "victim", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); });
  race("delete", {{"path", "~/pub/dir/empty-dir"}}, [this] { ::mkdirat(real_.get(), "empty-dir", 0700); });
}

TEST_F(WriteRace, MoveTakesNothingOutOfTheProtectedFolder) {
  race("move", {{"path", "~/pub/dir/victim"}, {"destination", "~/pub/moved"}}, [this] {
    ::unlink((home() / "pub/moved").c_str());
    UniqueFd fd(::openat(real_.get(), "victim", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  });
}

TEST_F(WriteRace, MovePutsNothingIntoTheProtectedFolder) {
  race("move", {{"path", "~/pub/outside.txt"}, {"destination", "~/pub/dir/planted"}}, [this] {
    ::unlinkat(real_.get(), "planted", 0);
    temp_.write("pub/outside.txt", "outside");
  });
}

}  // namespace link_race_writes_slow_test
