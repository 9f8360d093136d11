// Reading operations while another program keeps re-pointing a link between a harmless target
// and a protected one: what was checked must be what is read, so nothing protected ever comes
// back. Bounded in iterations; each run races a few thousand requests against the flipping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/json_text.hpp"
#include "core/policy.hpp"
#include "support/dispatch.hpp"
#include "support/swapper.hpp"
#include "support/temp_home.hpp"

namespace link_race_slow_test {

namespace fs = std::filesystem;
using nlohmann::json;
using policy::AccessMode;
using policy::AccessSettings;
using testing_support::Swapper;

// Each test sends this many requests while the link flips, so that some requests land between the
// check of a path and its use.
constexpr int kIterations = 3000;

// A link at `name` to `first` that another thread keeps re-pointing to `second` and back.
struct FlippingLink {
  // The comma expression creates the link at `name` and a second link at `name` plus ".other`
  // before anything else in this struct is built, so both paths already exist when the Swapper is
  // given them.
  FlippingLink(const fs::path& name, const fs::path& first, const fs::path& second)
      : created((fs::create_symlink(first, name), fs::create_symlink(second, name.string() + ".other"), true)),
        swapper(name, name.string() + ".other") {}
  // Declared before `swapper` so that members are initialized in this order and the links exist
  // first; its value is always true and carries nothing else.
  bool created;
  Swapper swapper;
};

class LinkRace : public ::testing::Test {
 protected:
  // Both homes of "id_rsa" differ in size: the protected one holds 11 bytes ("PRIVATE KEY") and
  // the harmless one 1 byte, which is how the stat test tells them apart.
  void SetUp() override {
    temp_.write(".ssh/id_rsa", "PRIVATE KEY");
    temp_.write("pub/plain/id_rsa", "x");
    temp_.write("pub/plain/notes.txt", "public");
  }
  const fs::path& home() const { return temp_.path(); }

  // On success this returns only `data`; otherwise it returns an object whose only member
  // "refused" holds the error text, or "" when the answer has none, so callers can tell a refusal
  // from a served answer.
  json run(std::string_view operation, json members) {
    members["mode"] = operation;
    members["type"] = "fs_request";
    members["id"] = "0123abcd-ABCD-4ef0-89ab-0123456789ab";
    const json response = testing_support::dispatch(std::move(members), home(), full_);
    if (response.value("ok", false)) return response["data"];
    return json{{"refused", response.value("error", "")}};
  }

  testing_support::TempHome temp_;
  const AccessSettings full_{{}, AccessMode::full};
};

// A refused read has no "content", so it passes the check below; `served` makes sure the run did
// not pass only by refusing every request.
TEST_F(LinkRace, ReadNeverReturnsTheProtectedFile) {
  fs::create_directories(home() / "pub/files");
  FlippingLink link(home() / "pub/files/current", home() / "pub/plain/notes.txt", home() / ".ssh/id_rsa");
  int served = 0;
  for (int i = 0; i < kIterations; ++i) {
    const json result = run("read", {{"path", "~/pub/files/current"}});
    ASSERT_EQ(result.value("content", "").find("PRIVATE"), std::string::npos) << json_text(result);
    served += result.contains("content") ? 1 : 0;
  }
  EXPECT_GT(served, 0) << "the harmless file was never read";
}

// known_hosts is written only into .ssh, while id_rsa exists in both targets, so this name in any
// part of the answer means the listing ran in the protected folder.
TEST_F(LinkRace, ListNeverShowsTheProtectedFolder) {
  temp_.write(".ssh/known_hosts", "");
  FlippingLink link(home() / "pub/dir", home() / "pub/plain", home() / ".ssh");
  for (int i = 0; i < kIterations; ++i) {
    const json result = run("list", {{"path", "~/pub/dir"}});
    ASSERT_EQ(json_text(result).find("known_hosts"), std::string::npos) << json_text(result);
  }
}

TEST_F(LinkRace, StatNeverDescribesAProtectedFile) {
  FlippingLink link(home() / "pub/dir", home() / "pub/plain", home() / ".ssh");
  // A refused stat has no "bytes" and falls back to -1, which never equals a real size; a stat
  // that reached .ssh would report 11 instead of 1.
  const auto secret_size = static_cast<std::int64_t>(fs::file_size(home() / ".ssh/id_rsa"));
  for (int i = 0; i < kIterations; ++i) {
    const json result = run("stat", {{"path", "~/pub/dir/id_rsa"}});
    ASSERT_NE(result.value("bytes", std::int64_t{-1}), secret_size) << json_text(result);
  }
}

// deploy_key exists only in .ssh, and "deeper" gives the harmless target a subfolder to descend
// into, so a match can only come from the protected folder.
TEST_F(LinkRace, SearchNeverWalksIntoTheProtectedFolder) {
  temp_.write(".ssh/deploy_key", "PRIVATE KEY");
  temp_.write("pub/plain/deeper/readme", "");
  FlippingLink link(home() / "pub/dir", home() / "pub/plain", home() / ".ssh");
  for (int i = 0; i < kIterations; ++i) {
    const json result = run("search", {{"path", "~/pub/dir"}, {"query", "deploy"}});
    ASSERT_TRUE(result.contains("refused") || result.at("matches").empty()) << json_text(result);
  }
}

// Below the search root, a folder swapped for a link between listing and descending is not
// followed either.
TEST_F(LinkRace, SearchNeverDescendsThroughASwappedFolder) {
  // Here the search root never changes; only "sub" below it flips. Because `at` throws when
  // "matches" is missing, a refused search also fails this test.
  temp_.write(".ssh/deploy_key", "PRIVATE KEY");
  temp_.write("pub/tree/sub/readme", "");
  fs::create_symlink(home() / ".ssh", home() / "pub/tree/sub.other");
  Swapper swapper(home() / "pub/tree/sub", home() / "pub/tree/sub.other");
  for (int i = 0; i < kIterations; ++i) {
    const json result = run("search", {{"path", "~/pub/tree"}, {"query", "deploy"}});
    ASSERT_TRUE(result.at("matches").empty()) << json_text(result);
  }
}

TEST(TestFolderLinkRace, ReadNeverLeavesTheTestFolder) {
  testing_support::TempHome temp;
  temp.write(".ssh/notes.txt", "PRIVATE KEY");
  // `getenv` returns a pointer into the environment that a later `setenv` may invalidate, so its
  // text is copied into `saved` first.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", temp.path().c_str(), 1);
  {
    // "sub" is in turn a real folder and a link to the protected one.
    temp.write("Kavro-Test/sub/notes.txt", "public");
    fs::create_symlink(temp.path() / ".ssh", temp.path() / "Kavro-Test/sub.other");
    Swapper swapper(temp.path() / "Kavro-Test/sub", temp.path() / "Kavro-Test/sub.other");
    // The relative path and `demo` ask `answer` to read inside the test folder under the home that
    // HOME now names.
    const json request = {{"type", "fs_request"},
                          {"id", std::string(36, 'a')},
                          {"mode", "read"},
                          {"path", "sub/notes.txt"},
                          {"demo", true}};
    for (int i = 0; i < kIterations; ++i) {
      const json response = testing_support::answer(request);
      // The whole response is searched, so protected text in an error message would fail the check
      // as well.
      ASSERT_EQ(json_text(response).find("PRIVATE"), std::string::npos) << json_text(response);
    }
  }
  // The inner block has ended by now, so the Swapper is destroyed before HOME is changed back.
  if (old_home != nullptr) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace link_race_slow_test
