/*
 * Tests search_names, which walks a folder tree for entry names containing a query and returns the
 * root, an array of matching full paths and a maxDepth of 4. Trees are built under a temporary
 * home and matches are compared relative and sorted, so enumeration order only matters where a
 * test relies on it. That covers the 200-entries-per-folder cut, the 100-match cap reached depth
 * first, and links being neither matched nor followed. It also covers case-insensitive matching
 * with full case mapping, missing or file roots, unreadable folders and the query length bounds.
 */
#include "operations/search.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/messages.hpp"
#include "support/outcome_text.hpp"
#include "support/temp_home.hpp"

namespace search_test {

namespace fs = std::filesystem;
namespace messages = operations::messages;
using nlohmann::json;
using operations::Message;
using operations::Outcome;

using testing_support::describe;

// The matches relative to the root, sorted, for comparisons that do not depend on the
// file system's enumeration order.
std::vector<std::string> relative_matches(const Outcome& outcome, const fs::path& root) {
  std::vector<std::string> found;
  // An outcome holding a message yields an empty vector, so a failed call shows up as a mismatch
  // instead of an exception.
  if (const auto* data = std::get_if<json>(&outcome))
    for (const auto& match : (*data)["matches"])
      found.push_back(fs::path(match.get<std::string>()).lexically_relative(root).string());
  std::sort(found.begin(), found.end());
  return found;
}

struct SearchCase {
  const char* name;
  std::vector<std::string> files;  // created under the root; a trailing "/" makes a folder
  std::string query;
  std::vector<std::string> expected;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class SearchNames : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchNames, FindsNamesContainingTheQuery) {
  const auto& c = GetParam();
  testing_support::TempHome home;
  const fs::path root = home.path() / "root";
  fs::create_directory(root);
  for (const auto& file : c.files) {
    // create_directories makes every level of a nested folder entry; write creates the parent
    // folders of a file itself.
    if (file.ends_with("/"))
      fs::create_directories(root / file);
    else
      home.write(fs::path("root") / file, "");
  }

  const auto result = operations::search_names(root, c.query, operations::unconfined());
  ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
  EXPECT_EQ(std::get<json>(result)["root"], root.string());
  // The depth limit is reported in every result.
  EXPECT_EQ(std::get<json>(result)["maxDepth"], 4);
  EXPECT_EQ(relative_matches(result, root), c.expected) << describe(result);
}

// Queries in one case match names in the other. Files inside the fourth nested folder are found;
// the fifth folder's name is matched but its contents are not read. A matching folder is still
// descended, and hidden folders are walked too.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchNames,
    ::testing::Values(
        SearchCase{"upper_query_lower_name", {"readme.md", "other.txt"}, "READ", {"readme.md"}},
        SearchCase{"accented_folder", {"\xC3\x89t\xC3\xA9/"}, "\xC3\xA9", {"\xC3\x89t\xC3\xA9"}},
        // The full mapping turns U+0130 into "i" and a combining dot above (two code points).
        SearchCase{
            "full_mapping_dotted_capital_i", {"\xC4\xB0stanbul.txt", "ixx"}, "i\xCC\x87", {"\xC4\xB0stanbul.txt"}},
        SearchCase{"depth_four_folder_is_read", {"1/2/3/4/f"}, "f", {"1/2/3/4/f"}},
        SearchCase{"depth_five_folder_is_not", {"1/2/3/4/5/f"}, "f", {}},
        SearchCase{"folder_five_deep_is_seen", {"1/2/3/4/5/"}, "5", {"1/2/3/4/5"}},
        SearchCase{
            "matching_folder_also_searched", {"match/inner-match.txt"}, "match", {"match", "match/inner-match.txt"}},
        SearchCase{"hidden_folders_walked", {".ssh/id_key"}, "key", {".ssh/id_key"}},
        SearchCase{"no_match", {"a", "b/"}, "zzz", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SearchNamesLinks, AreNeitherMatchedNorFollowed) {
  testing_support::TempHome home;
  const fs::path root = home.path() / "root";
  // The only real matching file sits in real/; the three links named report each point elsewhere,
  // and none may appear.
  home.write("elsewhere/report-inside.txt", "");
  home.write("root/real/report.md", "");
  fs::create_symlink(home.path() / "root/real/report.md", root / "report.txt");
  fs::create_symlink(home.path() / "elsewhere", root / "report-dir");
  fs::create_symlink(home.path() / "gone", root / "report-dangling");

  const auto result = operations::search_names(root, "report", operations::unconfined());
  EXPECT_EQ(relative_matches(result, root), std::vector<std::string>{"real/report.md"}) << describe(result);
}

TEST(SearchNamesLimits, ExaminesTwoHundredEntriesPerFolder) {
  testing_support::TempHome home;
  const fs::path root = home.path() / "root";
  fs::create_directory(root);
  // 300 files, every one containing "x".
  for (int i = 0; i < 300; ++i) home.write(fs::path("root") / ("x" + std::to_string(i)), "");
  // At most 200 examined, fewer than the 300 that match; the cut is not the match limit.
  const auto result = operations::search_names(root, "x", operations::unconfined());
  ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
  // The 100-match cap is reached within the 200 entries examined.
  EXPECT_EQ(std::get<json>(result)["matches"].size(), 100u);

  const auto narrow = operations::search_names(root, "x2", operations::unconfined());
  // Names x2, x20..x29, x200..x299: 111 in all; only those among the first 200 enumerated count.
  std::size_t among_first = 0, seen = 0;
  // Recounts over the unchanged folder, assuming the iterator enumerates it in the same order as
  // the search.
  for (const auto& entry : fs::directory_iterator(root)) {
    // seen++ == 200 breaks after exactly 200 entries have been examined.
    if (seen++ == 200) break;
    if (entry.path().filename().string().starts_with("x2")) ++among_first;
  }
  // The result is the number of "x2" names among the first 200 enumerated, capped at 100.
  EXPECT_EQ(std::get<json>(narrow)["matches"].size(), std::min<std::size_t>(among_first, 100)) << describe(narrow);
}

TEST(SearchNamesLimits, StopsAtOneHundredMatches) {
  testing_support::TempHome home;
  const fs::path root = home.path() / "root";
  // Three folders of 50 matching files, 150 in all.
  for (int folder = 0; folder < 3; ++folder)
    for (int i = 0; i < 50; ++i)
      home.write(fs::path("root") / std::to_string(folder) / ("hit" + std::to_string(i)), "");
  // The uppercase query still matches the lowercase names.
  const auto result = operations::search_names(root, "HIT", operations::unconfined());
  ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
  const auto& matches = std::get<json>(result)["matches"];
  EXPECT_EQ(matches.size(), 100u);
  // Depth first: two whole folders before anything else.
  std::set<std::string> folders;
  for (const auto& match : matches) folders.insert(fs::path(match.get<std::string>()).parent_path().string());
  // With 50 matches per folder, a depth-first walk fills the 100 from exactly two folders.
  EXPECT_EQ(folders.size(), 2u);
}

TEST(SearchNamesRoot, MissingOrFileRootYieldsNoMatches) {
  testing_support::TempHome home;
  const auto file = home.write("plain.txt", "x");
  // A missing root and a file root both succeed with an empty match list instead of a message.
  for (const fs::path& root : {home.path() / "missing", file}) {
    const auto result = operations::search_names(root, "x", operations::unconfined());
    ASSERT_TRUE(std::holds_alternative<json>(result)) << describe(result);
    EXPECT_EQ(std::get<json>(result), (json{{"root", root.string()}, {"matches", json::array()}, {"maxDepth", 4}}));
  }
}

TEST(SearchNamesRoot, UnreadableFolderIsSkippedSilently) {
  // Root reads the folder despite its permissions, so the case cannot be shown under effective uid
  // 0.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder";
  testing_support::TempHome home;
  home.write("root/locked/hit-inside", "");
  home.write("root/open/hit-visible", "");
  // The locked folder cannot be listed; the search skips it and still reports the open one.
  fs::permissions(home.path() / "root/locked", fs::perms::none);
  const auto result = operations::search_names(home.path() / "root", "hit", operations::unconfined());
  EXPECT_EQ(relative_matches(result, home.path() / "root"), std::vector<std::string>{"open/hit-visible"});
}

TEST(SearchNamesQuery, LengthIsChecked) {
  testing_support::TempHome home;
  // An empty query and one of 129 characters are rejected, while 128 is accepted, so the bound
  // includes 128.
  EXPECT_EQ(describe(operations::search_names(home.path(), "", operations::unconfined())),
            "message: invalid search query");
  EXPECT_EQ(describe(operations::search_names(home.path(), std::string(129, 'q'), operations::unconfined())),
            "message: invalid search query");
  EXPECT_TRUE(std::holds_alternative<json>(
      operations::search_names(home.path(), std::string(128, 'q'), operations::unconfined())));
}

}  // namespace search_test
