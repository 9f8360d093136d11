/*
 * Tests how AccessSettings turns a policy file into an access mode and allowed paths, where it
 * expects that file from the environment, and how can_access_path judges a path against the
 * allowed entries. Each parameterized suite builds a fresh TempHome, lays out files, links or
 * folders for one case, calls AccessSettings::load, default_path or can_access_path, and compares
 * the outcome. The cases show that only a strictly well-formed, owner-only regular file grants
 * what it says, and that a missing file grants full access only when nothing on its way could be
 * hiding one. Every other doubtful state yields status_only. Two tests call load repeatedly on one
 * file to check that earlier results do not hide later changes to the file or its path.
 */
#include "core/policy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace policy_test {

namespace fs = std::filesystem;
using policy::AccessMode;
using policy::AccessSettings;

// Modes are compared as names so that a failing expectation prints words, not enum integers; "?"
// covers a value outside the three enumerators, since the switch has no default.
const char* mode_name(AccessMode mode) {
  switch (mode) {
    case AccessMode::status_only:
      return "status_only";
    case AccessMode::full:
      return "full";
    case AccessMode::restricted:
      return "restricted";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// Loading the file

enum class Place { regular, symlink_to_regular, directory, absent };

// One load scenario: content is written with perms at the place chosen by place, and
// expected_paths must match allowedPaths in order, as strings.
struct LoadCase {
  const char* name;
  std::string content;
  fs::perms perms;
  Place place;
  AccessMode expected_mode;
  std::vector<std::string> expected_paths;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class PolicyLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PolicyLoad, MapsTheFileToSettings) {
  const auto& c = GetParam();
  testing_support::TempHome home;
  const fs::path file = home.path() / ".config/kavro/access-policy.json";
  fs::create_directories(file.parent_path());
  switch (c.place) {
    case Place::regular:
      home.write(".config/kavro/access-policy.json", c.content, c.perms);
      break;
    case Place::symlink_to_regular:
      // The real file lies elsewhere in the home with the requested perms; only the link sits at
      // the policy path, and the cases expect status_only for it.
      fs::create_symlink(home.write("real-policy.json", c.content, c.perms), file);
      break;
    case Place::directory:
      fs::create_directory(file);
      break;
    case Place::absent:
      break;
  }

  const auto settings = AccessSettings::load(file);
  EXPECT_STREQ(mode_name(settings.mode), mode_name(c.expected_mode)) << "file: " << c.content;
  std::vector<std::string> paths;
  // Converted to strings so the comparison and its failure message show readable paths.
  for (const auto& p : settings.allowedPaths) paths.push_back(p.string());
  EXPECT_EQ(paths, c.expected_paths);
}

// Owner read and write only. The cases show that any group or other bit (0640, 0644, even 0601)
// drops to status_only, while the owner-only 0400 still grants full.
const auto kOwnerOnly = fs::perms(0600);

// Parsing is strict: a byte order mark, invalid UTF-8, trailing text, a second value, an
// upper-case mode, a wrong type and a repeated top-level member, even an unknown one, each give
// status_only. The same key inside two different nested objects is not a repeat, and a valid
// status_only file keeps its listed paths. The name lambda uses each case name as the gtest name,
// so names must stay letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyLoad,
    ::testing::Values(
        LoadCase{"no_file_is_full", "", kOwnerOnly, Place::absent, AccessMode::full, {}},
        LoadCase{"restricted_with_paths",
                 R"({"mode":"restricted","allowedPaths":["/a/Docs","/b"]})",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::restricted,
                 {"/a/Docs", "/b"}},
        LoadCase{
            "read_only_owner_is_trusted", R"({"mode":"full"})", fs::perms(0400), Place::regular, AccessMode::full, {}},
        LoadCase{"surrounding_white_space",
                 " \t\r\n{\"mode\":\"full\"}\r\n\t ",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::full,
                 {}},
        LoadCase{"unknown_member_ignored",
                 R"({"mode":"full","allowedPaths":[],"theme":{"x":[1,null]}})",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::full,
                 {}},
        LoadCase{"restricted_without_paths",
                 R"({"mode":"restricted"})",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::restricted,
                 {}},
        LoadCase{"status_only_as_written",
                 R"({"mode":"status_only","allowedPaths":["/x"]})",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::status_only,
                 {"/x"}},
        LoadCase{"group_readable", R"({"mode":"full"})", fs::perms(0640), Place::regular, AccessMode::status_only, {}},
        LoadCase{"world_readable", R"({"mode":"full"})", fs::perms(0644), Place::regular, AccessMode::status_only, {}},
        LoadCase{
            "other_execute_bit", R"({"mode":"full"})", fs::perms(0601), Place::regular, AccessMode::status_only, {}},
        LoadCase{"symlink_to_valid_file",
                 R"({"mode":"full"})",
                 kOwnerOnly,
                 Place::symlink_to_regular,
                 AccessMode::status_only,
                 {}},
        LoadCase{"directory_in_its_place", "", kOwnerOnly, Place::directory, AccessMode::status_only, {}},
        LoadCase{"empty_file", "", kOwnerOnly, Place::regular, AccessMode::status_only, {}},
        LoadCase{"invalid_utf8",
                 "{\"mode\":\"full\",\"x\":\"\xC3\x28\"}",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::status_only,
                 {}},
        LoadCase{"byte_order_mark",
                 "\xEF\xBB\xBF{\"mode\":\"full\"}",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::status_only,
                 {}},
        LoadCase{"not_json", "mode=full", kOwnerOnly, Place::regular, AccessMode::status_only, {}},
        LoadCase{"trailing_character", R"({"mode":"full"} x)", kOwnerOnly, Place::regular, AccessMode::status_only, {}},
        LoadCase{"second_value", R"({"mode":"full"}{})", kOwnerOnly, Place::regular, AccessMode::status_only, {}},
        LoadCase{"mode_in_upper_case", R"({"mode":"Full"})", kOwnerOnly, Place::regular, AccessMode::status_only, {}},
        LoadCase{"mode_missing", R"({"allowedPaths":[]})", kOwnerOnly, Place::regular, AccessMode::status_only, {}},
        LoadCase{"mode_twice",
                 R"({"mode":"restricted","mode":"full"})",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::status_only,
                 {}},
        LoadCase{"allowed_paths_twice",
                 R"({"mode":"full","allowedPaths":[],"allowedPaths":[]})",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::status_only,
                 {}},
        LoadCase{"unknown_member_twice",
                 R"({"mode":"full","x":1,"x":2})",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::status_only,
                 {}},
        LoadCase{"nested_repeat_is_not_a_duplicate",
                 R"({"mode":"full","a":{"k":1},"b":{"k":2}})",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::full,
                 {}},
        LoadCase{"mode_null", R"({"mode":null})", kOwnerOnly, Place::regular, AccessMode::status_only, {}},
        LoadCase{"mode_number", R"({"mode":1})", kOwnerOnly, Place::regular, AccessMode::status_only, {}},
        LoadCase{"path_not_a_string",
                 R"({"mode":"full","allowedPaths":["/a",3]})",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::status_only,
                 {}},
        LoadCase{"paths_not_an_array",
                 R"({"mode":"full","allowedPaths":"/a"})",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::status_only,
                 {}},
        LoadCase{"array_form_not_accepted",
                 R"(["restricted",["/a"]])",
                 kOwnerOnly,
                 Place::regular,
                 AccessMode::status_only,
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Permission bits do not stop root from opening the file, so this test only means something for an
// ordinary user.
TEST(PolicyLoad, UnreadableFileIsStatusOnly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  testing_support::TempHome home;
  const auto file = home.write("policy.json", R"({"mode":"full"})", fs::perms::none);
  EXPECT_EQ(AccessSettings::load(file).mode, AccessMode::status_only);
}

// Looking up a name beneath a regular file fails with "not a directory" rather than "no such
// file", and load must not read that as a plain absence.
TEST(PolicyLoad, UninspectablePathIsStatusOnly) {
  testing_support::TempHome home;
  // A path through a regular file cannot be inspected, yet it is not simply absent.
  const auto file = home.write("plain", "x");
  EXPECT_EQ(AccessSettings::load(file / "access-policy.json").mode, AccessMode::status_only);
}

// A policy old enough to be kept between reads is still seen to change, even in place to a
// text of the same size.
TEST(PolicyLoad, SeesAChangeToAKeptPolicy) {
  testing_support::TempHome home;
  const auto file = home.write("policy.json", R"({"mode":"full"})", kOwnerOnly);
  // st_ctim is the Linux stat field for the last status change, including content writes.
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Until the file's last change lies more than a second back; a few seconds at most.
  while (std::time(nullptr) <= info.st_ctim.tv_sec + 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The second load may come from kept state rather than a fresh parse, and both must agree.
  EXPECT_EQ(AccessSettings::load(file).mode, AccessMode::full);
  EXPECT_EQ(AccessSettings::load(file).mode, AccessMode::full);

  // "FULL" has the same length as "full", and the write falls within a second of the last load, so
  // only a real reread of the content can notice it; the upper-case mode then has to give
  // status_only.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"mode":"FULL"})";
  EXPECT_EQ(AccessSettings::load(file).mode, AccessMode::status_only);
  // Writing the valid text back checks that the result follows the file again instead of staying
  // stuck on the failure.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"mode":"full"})";
  EXPECT_EQ(AccessSettings::load(file).mode, AccessMode::full);
}

// ---------------------------------------------------------------------------------------------
// Where the file is

class EnvironmentGuard {
 public:
  // Captures HOME and USERPROFILE on entry; the destructor puts each back or unsets it, so
  // default_path tests do not change the environment seen by later tests.
  EnvironmentGuard() : home_(saved("HOME")), profile_(saved("USERPROFILE")) {}
  ~EnvironmentGuard() {
    restore("HOME", home_);
    restore("USERPROFILE", profile_);
  }

 private:
  // nullopt marks an unset variable, kept apart from one set to the empty string.
  static std::optional<std::string> saved(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> home_, profile_;
};

// A missing file means full access only when a folder on its way simply does not exist; a
// dangling link or a file in the way may hide a saved policy (a volume not mounted yet).
struct MissingCase {
  // arrange prepares the home before load runs; the cases pass captureless lambdas, which convert
  // to this plain function pointer.
  const char* name;
  void (*arrange)(const fs::path& home);
  AccessMode expected_mode;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class PolicyMissing : public ::testing::TestWithParam<MissingCase> {};

// Loads from the standard relative place under the home, so each arrange shapes the folders on the
// way to it.
TEST_P(PolicyMissing, DependsOnWhyTheFileIsMissing) {
  testing_support::TempHome home;
  GetParam().arrange(home.path());
  const auto loaded = AccessSettings::load(home.path() / ".config/kavro/access-policy.json");
  EXPECT_EQ(mode_name(loaded.mode), mode_name(GetParam().expected_mode));
}

// The verdict on a missing file, once given, follows what changes on the way to it later.
TEST_P(PolicyMissing, FollowsChangesAfterAFirstLoad) {
  testing_support::TempHome home;
  const auto file = home.path() / ".config/kavro/access-policy.json";
  // With nothing under the home yet, the first verdict must be full, so any later change comes
  // from arrange.
  ASSERT_EQ(mode_name(AccessSettings::load(file).mode), mode_name(AccessMode::full));
  GetParam().arrange(home.path());
  EXPECT_EQ(mode_name(AccessSettings::load(file).mode), mode_name(GetParam().expected_mode));
  // And back: with the folder on the way gone again, nothing hides a policy any more.
  fs::remove_all(home.path() / ".config");
  EXPECT_EQ(mode_name(AccessSettings::load(file).mode), mode_name(AccessMode::full));
}

// A folder or file that truly does not exist, or a link to a real folder lacking kavro, gives
// full. A dangling link at .config or kavro, or a regular file named .config, gives status_only.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyMissing,
    ::testing::Values(
        MissingCase{"no_config_folder", [](const fs::path&) {}, AccessMode::full},
        MissingCase{"no_kavro_folder", [](const fs::path& home) { fs::create_directories(home / ".config"); },
                    AccessMode::full},
        MissingCase{"no_file_in_kavro_folder",
                    [](const fs::path& home) { fs::create_directories(home / ".config/kavro"); }, AccessMode::full},
        MissingCase{"config_links_to_folder_without_kavro",
                    [](const fs::path& home) {
                      // The .config link resolves to an existing folder that has no kavro in it,
                      // so the path is simply absent.
                      fs::create_directories(home / "dotfiles/config");
                      fs::create_directory_symlink(home / "dotfiles/config", home / ".config");
                    },
                    AccessMode::full},
        MissingCase{
            "config_is_a_dangling_link",
            [](const fs::path& home) { fs::create_directory_symlink(home / "unmounted/config", home / ".config"); },
            AccessMode::status_only},
        MissingCase{"kavro_is_a_dangling_link",
                    [](const fs::path& home) {
                      // Here .config is real, but kavro points at a target that does not exist.
                      fs::create_directories(home / ".config");
                      fs::create_directory_symlink(home / "unmounted/kavro", home / ".config/kavro");
                    },
                    AccessMode::status_only},
        MissingCase{"config_is_a_file", [](const fs::path& home) { std::ofstream(home / ".config") << "not a folder"; },
                    AccessMode::status_only}),
    [](const auto& info) { return std::string(info.param.name); });

// HOME wins over USERPROFILE, and USERPROFILE is used only when HOME is unset. With neither, there
// is no path at all. An empty but set HOME still counts, giving a path relative to the working
// directory.
TEST(PolicyDefaultPath, FollowsHomeThenUserProfile) {
  EnvironmentGuard guard;
  ::setenv("HOME", "/h", 1);
  ::setenv("USERPROFILE", "/p", 1);
  EXPECT_EQ(AccessSettings::default_path(), fs::path("/h/.config/kavro/access-policy.json"));
  ::unsetenv("HOME");
  EXPECT_EQ(AccessSettings::default_path(), fs::path("/p/.config/kavro/access-policy.json"));
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(AccessSettings::default_path(), std::nullopt);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(AccessSettings::default_path(), fs::path(".config/kavro/access-policy.json"));
}

// ---------------------------------------------------------------------------------------------
// The containment test

struct AccessCase {
  // Describes one containment check; the "rel:" prefix marks a value used as written instead of
  // being joined to the home.
  const char* name;
  std::vector<std::string> allowed;  // relative entries are joined to the home unless starting with "rel:"
  std::string path;                  // joined to the home unless starting with "rel:"
  bool expected;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class CanAccessPath : public ::testing::TestWithParam<AccessCase> {};

// The test name promises that links and ".." in the path are resolved before the path is compared
// with the entries.
TEST_P(CanAccessPath, JudgesTheResolvedTarget) {
  const auto& c = GetParam();
  testing_support::TempHome home;
  // The home is canonicalized first, so any link above the temporary folder is already resolved
  // and only the links made below decide the cases.
  const fs::path h = fs::canonical(home.path());
  home.write("Docs/x.txt", "x");
  home.write("Docs2/x.txt", "x");
  home.write("Private/x", "x");
  home.write("notes.txt", "n");
  home.write("notes.txt.sib", "n");
  fs::create_directories(h / "Work");
  fs::create_directories(h / "Workshop");
  // out-link sits inside Docs but leads to Private; docs-link sits outside Docs but leads into it.
  fs::create_symlink(h / "Private", h / "Docs/out-link");
  fs::create_symlink(h / "Docs", h / "docs-link");

  const auto resolve = [&](const std::string& text) {
    return text.starts_with("rel:") ? fs::path(text.substr(4)) : h / text;
  };
  // The mode plays no part in the containment test; restricted is where it is used.
  AccessSettings settings;
  settings.mode = AccessMode::restricted;
  for (const auto& entry : c.allowed) settings.allowedPaths.push_back(resolve(entry));
  // A path is accessible when it lies at or beneath an entry, with both resolved through links.
  EXPECT_EQ(settings.can_access_path(resolve(c.path)), c.expected) << resolve(c.path);
}

// Containment goes by whole path components, not string prefixes, so Docs does not hold Docs2 and
// Work does not hold Workshop. A file not yet created counts only if its parent folder exists
// inside an entry. A relative path is refused and a relative entry ignored, a missing entry is
// skipped while the others still apply, and "/" holds everything.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanAccessPath,
    ::testing::Values(AccessCase{"relative_path_refused", {"rel:/"}, "rel:Docs/x.txt", false},
                      AccessCase{"no_entries", {}, "Docs/x.txt", false},
                      AccessCase{"inside_folder", {"Docs"}, "Docs/x.txt", true},
                      AccessCase{"folder_itself", {"Docs"}, "Docs", true},
                      AccessCase{"sibling_with_common_prefix", {"Docs"}, "Docs2/x.txt", false},
                      AccessCase{"work_does_not_hold_workshop", {"Work"}, "Workshop", false},
                      AccessCase{"dot_dot_resolves_outside", {"Docs"}, "Docs/../Private/x", false},
                      AccessCase{"link_inside_pointing_out", {"Docs"}, "Docs/out-link/x", false},
                      AccessCase{"link_outside_pointing_in", {"Docs"}, "docs-link/x.txt", true},
                      AccessCase{"entry_given_through_link", {"docs-link"}, "Docs/x.txt", true},
                      AccessCase{"new_file_in_folder", {"Docs"}, "Docs/new.txt", true},
                      AccessCase{"new_file_in_missing_subfolder", {"Docs"}, "Docs/none/new.txt", false},
                      AccessCase{"file_entry_itself", {"notes.txt"}, "notes.txt", true},
                      AccessCase{"file_entry_sibling", {"notes.txt"}, "notes.txt.sib", false},
                      AccessCase{"file_entry_missing_neighbour", {"notes.txt"}, "notes.txt.bak", false},
                      AccessCase{"relative_entry_ignored", {"rel:Docs"}, "Docs/x.txt", false},
                      AccessCase{"missing_entry_skipped", {"Gone", "Docs"}, "Docs/x.txt", true},
                      AccessCase{"root_entry_holds_everything", {"rel:/"}, "Private/x", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace policy_test
