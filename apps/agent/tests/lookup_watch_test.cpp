// What is worked out from where paths lead is kept while nothing on the way changes, and only
// that long.
#include "core/lookup_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace lookup_watch_test {

namespace fs = std::filesystem;
using lookup_watch::Lookup;

// `base` is canonical so that the expected folder strings below contain no links of their own.
TEST(LookupsOf, FollowLinksWhereTheyLead) {
  testing_support::TempHome temp;
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "real/sub");
  fs::create_directory_symlink("..", base / "real/sub/up");
  fs::create_directory_symlink(base / "real/sub/up", base / "link");

  // "link" is absolute and leads to real/sub/up, which is the relative link "..". The expected
  // tail shows this order: the walk goes back down to real/sub, records an entry with an empty
  // name there, continues from real with "sub", and stops at "missing". Because "missing" does not
  // exist, "more" is never looked up.
  const auto lookups = lookup_watch::lookups_of(base / "link/sub/missing/more");
  ASSERT_TRUE(lookups.has_value());
  // After the absolute link, the way to `base` is looked up again from the root.
  const std::string b = base.string();
  // Seven is the six-entry tail plus the lookup of "link" in base. The lookups from the root down
  // to base depend on where the temporary folder lies, so only the tail is compared exactly.
  ASSERT_GE(lookups->size(), 7u);
  EXPECT_TRUE(std::find(lookups->begin(), lookups->end(), Lookup{b, "link"}) != lookups->end());
  const std::vector<Lookup> tail(lookups->end() - 6, lookups->end());
  const std::vector<Lookup> expected = {
      {b, "real"},           {b + "/real", "sub"}, {b + "/real/sub", "up"},
      {b + "/real/sub", ""}, {b + "/real", "sub"}, {b + "/real/sub", "missing"},
  };
  ASSERT_EQ(tail.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tail[i].folder, expected[i].folder) << i;
    EXPECT_EQ(tail[i].name, expected[i].name) << i;
  }
}

// A pair of links pointing at each other still yields a list once the loop ends, while a relative
// path yields none.
TEST(LookupsOf, EndOnALinkLoop) {
  testing_support::TempHome temp;
  fs::create_symlink(temp.path() / "b", temp.path() / "a");
  fs::create_symlink(temp.path() / "a", temp.path() / "b");
  EXPECT_TRUE(lookup_watch::lookups_of(temp.path() / "a/x").has_value());
  EXPECT_FALSE(lookup_watch::lookups_of("relative/path").has_value());
}

// A home with a link on the way to the place the value depends on, and one change made after
// the value was kept.
struct Change {
  const char* name;
  void (*make)(const fs::path& base);
  // True for changes on the way to the watched path, false for changes to names beside it.
  bool counts;  // whether the value must be worked out again
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class Kept : public ::testing::TestWithParam<Change> {};

TEST_P(Kept, WorksTheValueOutAgainOnlyAfterAChangeOnTheWay) {
  // A falsy generation means changes cannot be watched here; the test is skipped rather than
  // failed.
  if (!lookup_watch::generation()) GTEST_SKIP() << "changes cannot be watched here";
  testing_support::TempHome temp;
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "home/dotfiles/ssh");
  // ".ssh" is a relative link, so home/.ssh/id passes through a link into dotfiles/ssh. "id"
  // itself does not exist at first, and notes.txt lies beside the path, not on it.
  fs::create_directory_symlink("dotfiles/ssh", base / "home/.ssh");
  std::ofstream(base / "home/notes.txt") << "x";

  lookup_watch::Kept<std::string, int> kept;
  int computed = 0;
  // `computed` counts how many times the value is worked out: the first get yields 1, and every
  // recomputation adds one.
  const auto get = [&] { return *kept.get("key", {base / "home/.ssh/id"}, [&] { return ++computed; }); };
  ASSERT_EQ(get(), 1);
  ASSERT_EQ(get(), 1) << "not kept while nothing changed";

  GetParam().make(base);
  EXPECT_EQ(get(), GetParam().counts ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kept,
    ::testing::Values(
        Change{"link_re_pointed",
               [](const fs::path& base) {
                 // The new link is created under another name and renamed over ".ssh", so the name
                 // is replaced in one step and is never missing in between.
                 fs::create_directory_symlink("elsewhere", base / "home/.ssh.new");
                 fs::rename(base / "home/.ssh.new", base / "home/.ssh");
               },
               true},
        Change{"link_removed", [](const fs::path& base) { fs::remove(base / "home/.ssh"); }, true},
        Change{"folder_on_the_way_renamed",
               [](const fs::path& base) { fs::rename(base / "home/dotfiles", base / "home/dotfiles.old"); }, true},
        Change{"name_looked_up_created",
               [](const fs::path& base) { std::ofstream(base / "home/dotfiles/ssh/id") << "k"; }, true},
        Change{"folder_on_the_way_locked",
               [](const fs::path& base) { fs::permissions(base / "home/dotfiles", fs::perms::owner_write); }, true},
        Change{"home_itself_moved", [](const fs::path& base) { fs::rename(base / "home", base / "home.old"); }, true},
        Change{"another_name_beside", [](const fs::path& base) { std::ofstream(base / "home/other.txt") << "y"; },
               false},
        Change{"a_file_written_beside", [](const fs::path& base) { std::ofstream(base / "home/notes.txt") << "z"; },
               false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two keys share one kept value only when they are the same key.
TEST(KeptKey, AnotherKeyIsWorkedOutAfresh) {
  testing_support::TempHome temp;
  lookup_watch::Kept<std::string, std::string> kept;
  // Both keys depend on the same path, so only the key separates their values.
  const std::vector<fs::path> paths = {temp.path()};
  EXPECT_EQ(*kept.get("a", paths, [] { return std::string("a"); }), "a");
  EXPECT_EQ(*kept.get("b", paths, [] { return std::string("b"); }), "b");
  // After "b" was fetched, "a" is worked out again, so the value kept for "a" did not survive a
  // get under another key.
  EXPECT_EQ(*kept.get("a", paths, [] { return std::string("a again"); }), "a again");
}

}  // namespace lookup_watch_test
