// The file operations as the dispatcher serves them: path resolution and the guard before
// the other arguments, the restricted selection, and the answers that reach the wire.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "support/dispatch.hpp"
#include "support/temp_home.hpp"

namespace operate_fs_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Every request carries this id, and every expected answer must echo it.
constexpr const char* kId = "0123abcd-ABCD-4ef0-89ab-0123456789ab";

// Replaces "$HOME" in every string of a JSON value.
json with_home(const json& value, const fs::path& home) {
  // The replacement works on the serialized text, so "$HOME" is replaced in keys and nested
  // strings alike; the result is then parsed back into JSON.
  std::string text = value.dump();
  for (std::size_t at = text.find("$HOME"); at != std::string::npos; at = text.find("$HOME", at))
    text.replace(at, 5, home.string());
  return json::parse(text);
}

// Runs one request through operations::handle in the temporary home, under its policy file.
class OperateFs : public ::testing::Test {
 protected:
  // In this tree Docs is the usual selection and Other lies outside it. notes.txt holds 5 bytes.
  // Two protected folders exist, and Docs holds one link into .gnupg and one into Other.
  OperateFs() {
    home_.write("Docs/a.txt", "in the selection");
    home_.write("Docs/sub/deep-a.txt", "deep");
    home_.write("Other/b.txt", "outside");
    home_.write("notes.txt", "noted");
    home_.write(".ssh/config", "secret");
    home_.write(".gnupg/key", "secret");
    fs::create_symlink(home_.path() / ".gnupg", home_.path() / "Docs/gpg-link");
    fs::create_symlink(home_.path() / "Other", home_.path() / "Docs/other-link");
  }
  // An empty policy leaves no policy file at all, which is how `kFull` cases run. The file lies
  // under .config, which the guard itself refuses to touch.
  void set_policy(const std::string& policy) {
    if (!policy.empty())
      home_.write(".config/kavro/access-policy.json", with_home(json::parse(policy), home_.path()).dump());
  }

  // No settings are passed, unlike in the race tests, so the answer depends on the policy file
  // that `set_policy` wrote or left out.
  json run(json request) {
    request["type"] = "fs_request";
    request["id"] = kId;
    return testing_support::dispatch(with_home(request, home_.path()), home_.path());
  }

  // When the file is missing, nothing is read and the result is "", which the write checks rely on
  // for targets that must not exist.
  std::string contents(const fs::path& relative) {
    std::ifstream in(home_.path() / relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  testing_support::TempHome home_;
};

struct Case {
  const char* name;
  const char* policy;  // "" for no policy file; "$HOME" is replaced
  json request;        // without type and id; "$HOME" is replaced
  json expected;       // a string: the error; an object: the whole `data`
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OperateFsCases : public OperateFs, public ::testing::WithParamInterface<Case> {};

// The whole response is compared, so any extra or missing member fails, not only a wrong error or
// payload.
TEST_P(OperateFsCases, Answers) {
  const auto& c = GetParam();
  set_policy(c.policy);
  const json response = run(c.request);
  if (c.expected.is_string()) {
    EXPECT_EQ(response, (json{{"type", "fs_result"}, {"id", kId}, {"ok", false}, {"error", c.expected}}))
        << response.dump();
  } else {
    EXPECT_EQ(response,
              (json{{"type", "fs_result"}, {"id", kId}, {"ok", true}, {"data", with_home(c.expected, home_.path())}}))
        << response.dump();
  }
}

const char* kFull = "";
const char* kRestrictedDocs = R"({"mode":"restricted","allowedPaths":["$HOME/Docs"]})";
// The entry "Other" is relative; the case relative_entry_ignored shows that it grants nothing.
const char* kRestrictedFile = R"({"mode":"restricted","allowedPaths":["$HOME/notes.txt","Other"]})";
const char* kRestrictedHome = R"({"mode":"restricted","allowedPaths":["$HOME"]})";
const char* kStatusOnly = R"({"mode":"status_only","allowedPaths":["$HOME"]})";

// Each case fixes which check wins when several apply. The protected-folder guard comes before a
// missing "content", while path parsing (traversal, type, length) comes before the guard. "~/"
// plus 2047 characters gives a 2049-character path, which is rejected for its length. A
// 129-character query is too long. "~/" followed by an absolute home path still names
// $HOME/notes.txt, which stat reports as 5 bytes.
INSTANTIATE_TEST_SUITE_P(
    Order, OperateFsCases,
    ::testing::Values(
        Case{"guard_before_missing_content",
             kFull,
             {{"mode", "write"}, {"path", "~/.ssh/new"}},
             "Kavro credentials and OS secret folders are protected"},
        Case{"missing_content", kFull, {{"mode", "write"}, {"path", "~/new.txt"}}, "missing string argument"},
        Case{"path_before_guard",
             kFull,
             {{"mode", "read"}, {"path", "~/.ssh/../x"}},
             "parent-directory traversal denied"},
        Case{"path_as_number", kFull, {{"mode", "stat"}, {"path", 1}}, "missing string argument"},
        Case{"path_too_long",
             kFull,
             {{"mode", "stat"}, {"path", "~/" + std::string(2047, 'p')}},
             "invalid argument length or characters"},
        Case{"empty_path", kFull, {{"mode", "list"}, {"path", ""}}, "invalid path"},
        Case{"relative_protected",
             kFull,
             {{"mode", "read"}, {"path", ".ssh/config"}},
             "Kavro credentials and OS secret folders are protected"},
        Case{"absolute_protected",
             kFull,
             {{"mode", "stat"}, {"path", "$HOME/.ssh"}},
             "Kavro credentials and OS secret folders are protected"},
        Case{"link_into_protected",
             kFull,
             {{"mode", "list"}, {"path", "~/Docs/gpg-link"}},
             "Kavro credentials and OS secret folders are protected"},
        Case{"policy_file_itself",
             kFull,
             {{"mode", "delete"}, {"path", "~/.config/kavro/access-policy.json"}},
             "Kavro credentials and OS secret folders are protected"},
        Case{"move_destination_protected",
             kFull,
             {{"mode", "move"}, {"path", "~/notes.txt"}, {"destination", "~/.ssh/notes.txt"}},
             "Kavro credentials and OS secret folders are protected"},
        // Moving a folder that holds a protected one carries the credential and the policy
        // along; a new folder at such a name would plant a policy (agent_dispatch_fuzz checks it).
        Case{"move_folder_holding_protected",
             kFull,
             {{"mode", "move"}, {"path", "~/.config"}, {"destination", "~/cfg"}},
             "Kavro credentials and OS secret folders are protected"},
        Case{"move_to_name_above_protected",
             kFull,
             {{"mode", "move"}, {"path", "~/Other"}, {"destination", "~/Library"}},
             "Kavro credentials and OS secret folders are protected"},
        Case{"move_home",
             kFull,
             {{"mode", "move"}, {"path", "~"}, {"destination", "~/Docs/home"}},
             "Kavro credentials and OS secret folders are protected"},
        Case{"delete_folder_holding_protected",
             kFull,
             {{"mode", "delete"}, {"path", "$HOME/.config/"}},
             "Kavro credentials and OS secret folders are protected"},
        Case{"move_destination_traversal",
             kFull,
             {{"mode", "move"}, {"path", "~/notes.txt"}, {"destination", "~/Docs/../x"}},
             "parent-directory traversal denied"},
        Case{"move_without_destination", kFull, {{"mode", "move"}, {"path", "~/notes.txt"}}, "missing string argument"},
        Case{"content_with_carriage_return",
             kFull,
             {{"mode", "write"}, {"path", "~/crlf.txt"}, {"content", "a\r\nb"}},
             "invalid argument length or characters"},
        Case{"edit_old_with_carriage_return",
             kFull,
             {{"mode", "edit"}, {"path", "~/notes.txt"}, {"old", "no\r"}, {"new", "x"}},
             "invalid argument length or characters"},
        Case{"edit_new_with_nul",
             kFull,
             {{"mode", "edit"}, {"path", "~/notes.txt"}, {"old", "noted"}, {"new", std::string("a\0b", 3)}},
             "invalid argument length or characters"},
        Case{"edit_without_new",
             kFull,
             {{"mode", "edit"}, {"path", "~/notes.txt"}, {"old", "noted"}},
             "missing string argument"},
        Case{"query_too_long",
             kFull,
             {{"mode", "search"}, {"path", "~"}, {"query", std::string(129, 'q')}},
             "invalid argument length or characters"},
        Case{"query_empty", kFull, {{"mode", "search"}, {"path", "~"}, {"query", ""}}, "invalid search query"},
        Case{"status_only_protected",
             kStatusOnly,
             {{"mode", "read"}, {"path", "~/.ssh/config"}},
             "access disabled in local Kavro settings"},
        Case{"read_in_full",
             kFull,
             {{"mode", "read"}, {"path", "~/Docs/a.txt"}},
             {{"path", "$HOME/Docs/a.txt"}, {"content", "in the selection"}}},
        Case{"tilde_double_slash",
             kFull,
             {{"mode", "stat"}, {"path", "~/$HOME/notes.txt"}},
             {{"path", "$HOME/notes.txt"}, {"directory", false}, {"file", true}, {"symlink", false}, {"bytes", 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The protected check comes before the selection, even when all of $HOME is selected. A link
// inside Docs is judged where it leads. A missing name inside the selection is "not accessible"
// rather than "outside". Search matches "DEEP" against deep-a.txt and reports a maxDepth of 4. A
// file entry does not cover a longer neighbour such as notes.txt.bak.
INSTANTIATE_TEST_SUITE_P(
    Restricted, OperateFsCases,
    ::testing::Values(Case{"read_inside_folder",
                           kRestrictedDocs,
                           {{"mode", "read"}, {"path", "~/Docs/a.txt"}},
                           {{"path", "$HOME/Docs/a.txt"}, {"content", "in the selection"}}},
                      Case{"read_outside_folder",
                           kRestrictedDocs,
                           {{"mode", "read"}, {"path", "~/Other/b.txt"}},
                           "path outside selected files and folders"},
                      Case{"link_inside_pointing_out",
                           kRestrictedDocs,
                           {{"mode", "read"}, {"path", "~/Docs/other-link/b.txt"}},
                           "path outside selected files and folders"},
                      Case{"protected_before_selection",
                           kRestrictedHome,
                           {{"mode", "read"}, {"path", "~/.ssh/config"}},
                           "Kavro credentials and OS secret folders are protected"},
                      Case{"stat_new_name_in_folder",
                           kRestrictedDocs,
                           {{"mode", "stat"}, {"path", "~/Docs/none"}},
                           "path not accessible"},
                      Case{"search_inside",
                           kRestrictedDocs,
                           {{"mode", "search"}, {"path", "~/Docs/sub"}, {"query", "DEEP"}},
                           {{"root", "$HOME/Docs/sub"}, {"matches", {"$HOME/Docs/sub/deep-a.txt"}}, {"maxDepth", 4}}},
                      Case{"search_rooted_above",
                           kRestrictedDocs,
                           {{"mode", "search"}, {"path", "~"}, {"query", "a"}},
                           "path outside selected files and folders"},
                      Case{"file_entry_itself",
                           kRestrictedFile,
                           {{"mode", "read"}, {"path", "~/notes.txt"}},
                           {{"path", "$HOME/notes.txt"}, {"content", "noted"}}},
                      Case{"file_entry_new_neighbour",
                           kRestrictedFile,
                           {{"mode", "stat"}, {"path", "~/notes.txt.bak"}},
                           "path outside selected files and folders"},
                      Case{"relative_entry_ignored",
                           kRestrictedFile,
                           {{"mode", "list"}, {"path", "~/Other"}},
                           "path outside selected files and folders"}),
    [](const auto& info) { return std::string(info.param.name); });

// "stat", "read" and "write" work from the entry the guard found in its folder: for "stat" and
// "write" a final link is the entry itself, "read" follows it; a link on the way is followed and
// judged where it leads.
TEST_F(OperateFs, OperationsUseTheEntryTheGuardFound) {
  // rel-link is relative ("a.txt", 5 characters) and dangling points at "nowhere" (7 characters);
  // these lengths reappear as the stat sizes below.
  fs::create_symlink("a.txt", home_.path() / "Docs/rel-link");
  fs::create_symlink("nowhere", home_.path() / "dangling");
  const std::string protected_text = "Kavro credentials and OS secret folders are protected";
  struct StatCase {
    const char* path;
    const char* error;  // nullptr: answered with the flags and size below
    bool directory, file, symlink;
    // The size of a folder depends on the file system, so it is skipped with -1.
    std::int64_t bytes;  // -1: not compared
  };
  // A final link is described itself: rel-link reports symlink with 5 bytes and dangling with 7,
  // the lengths of their target texts. A link on the way is followed, so other-link/b.txt is the
  // 7-byte "outside". gpg-link is refused because it leads into .gnupg.
  const StatCase stats[] = {
      {"~/notes.txt", nullptr, false, true, false, 5},
      {"~/Docs", nullptr, true, false, false, -1},
      {"~/Docs/rel-link", nullptr, false, false, true, 5},
      {"~/dangling", nullptr, false, false, true, 7},
      {"~/Docs/none", "path not accessible", false, false, false, 0},
      {"~/Docs/gpg-link", protected_text.c_str(), false, false, false, 0},
      {"~/Docs/gpg-link/key", protected_text.c_str(), false, false, false, 0},
      {"~/Docs/other-link/b.txt", nullptr, false, true, false, 7},
  };
  for (const auto& c : stats) {
    SCOPED_TRACE(c.path);
    const json response = run({{"mode", "stat"}, {"path", c.path}});
    if (c.error != nullptr) {
      EXPECT_EQ(response.value("error", ""), c.error) << response.dump();
      continue;
    }
    ASSERT_EQ(response.value("ok", false), true) << response.dump();
    const json& data = response["data"];
    // The echoed path is home plus the request path without its leading "~/", so it names the link
    // itself, not its target.
    EXPECT_EQ(data["path"], (home_.path() / std::string(c.path).substr(2)).string());
    EXPECT_EQ(data["directory"], c.directory);
    EXPECT_EQ(data["file"], c.file);
    EXPECT_EQ(data["symlink"], c.symlink);
    if (c.bytes >= 0) {
      EXPECT_EQ(data["bytes"], c.bytes);
    }
  }

  struct ReadCase {
    const char* path;
    const char* error;  // nullptr: answered with the content below
    const char* content;
  };
  // Read follows a final link, so rel-link yields the text of a.txt. A dangling link fails to
  // open, and a folder is refused as not a regular file.
  const ReadCase reads[] = {
      {"~/notes.txt", nullptr, "noted"},
      {"~/Docs/rel-link", nullptr, "in the selection"},
      {"~/Docs/other-link/b.txt", nullptr, "outside"},
      {"~/dangling", "file does not exist or access denied", nullptr},
      {"~/Docs", "not a regular file", nullptr},
      {"~/Docs/gpg-link/key", protected_text.c_str(), nullptr},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.path);
    const json response = run({{"mode", "read"}, {"path", c.path}});
    if (c.error != nullptr) {
      EXPECT_EQ(response.value("error", ""), c.error) << response.dump();
    } else {
      EXPECT_EQ(response["data"].value("content", ""), c.content) << response.dump();
    }
  }

  struct WriteCase {
    const char* path;
    const char* error;     // nullptr: written
    const char* written;   // where the content must be afterwards, or must not be
  };
  // For each refusal, `written` names where the content must not appear. Writing through rel-link
  // must leave a.txt as it was, and nothing may appear in .gnupg. A write through other-link lands
  // in Other/c.txt.
  const WriteCase writes[] = {
      {"~/Docs/rel-link", "target must be a regular file", "Docs/a.txt"},
      {"~/Docs/gpg-link/new", protected_text.c_str(), ".gnupg/new"},
      {"~/missing/new", "parent directory missing", "missing/new"},
      {"~/Docs/other-link/c.txt", nullptr, "Other/c.txt"},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.path);
    const json response = run({{"mode", "write"}, {"path", c.path}, {"content", "written"}});
    if (c.error != nullptr) {
      EXPECT_EQ(response.value("error", ""), c.error) << response.dump();
      EXPECT_NE(contents(c.written), "written");
    } else {
      EXPECT_EQ(response.value("ok", false), true) << response.dump();
      EXPECT_EQ(contents(c.written), "written");
    }
  }
  // The refused write through rel-link neither changed a.txt nor replaced the link with a regular
  // file.
  EXPECT_EQ(contents("Docs/a.txt"), "in the selection");
  EXPECT_TRUE(fs::is_symlink(home_.path() / "Docs/rel-link"));
}

// .aws must not exist afterwards, so the refusal came before any parent folder of the destination
// was created.
TEST_F(OperateFs, RefusedMoveLeavesTheSourceInPlace) {
  const json response = run({{"mode", "move"}, {"path", "~/notes.txt"}, {"destination", "~/.aws/notes.txt"}});
  EXPECT_EQ(response.value("error", ""), "Kavro credentials and OS secret folders are protected") << response.dump();
  EXPECT_EQ(contents("notes.txt"), "noted");
  EXPECT_FALSE(fs::exists(home_.path() / ".aws"));
}

// The invalid content is caught before the file is opened, so not even an empty crlf.txt is left
// behind.
TEST_F(OperateFs, RefusedWriteCreatesNothing) {
  const json response = run({{"mode", "write"}, {"path", "~/crlf.txt"}, {"content", "a\r\nb"}});
  EXPECT_EQ(response.value("ok", true), false) << response.dump();
  EXPECT_FALSE(fs::exists(home_.path() / "crlf.txt"));
}

// The steps depend on each other: the written file is 7 bytes ("one two"), the edit turns it into
// "one 2", and the move puts it into "made". Deleting the non-empty folder is refused, and
// deleting the file itself is then answered as non-recursive.
TEST_F(OperateFs, WriteEditMoveDeleteInFullMode) {
  json response = run({{"mode", "write"}, {"path", "~/Docs/new.txt"}, {"content", "one two"}});
  ASSERT_EQ(response.value("ok", false), true) << response.dump();
  EXPECT_EQ(response["data"], with_home(json{{"path", "$HOME/Docs/new.txt"}, {"bytesWritten", 7}}, home_.path()));
  struct stat info {};
  ASSERT_EQ(::stat((home_.path() / "Docs/new.txt").c_str(), &info), 0);
  // Only the permission bits are compared: the new file is readable and writable by its owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  response = run({{"mode", "edit"}, {"path", "~/Docs/new.txt"}, {"old", "two"}, {"new", "2"}});
  ASSERT_EQ(response.value("ok", false), true) << response.dump();
  EXPECT_EQ(contents("Docs/new.txt"), "one 2");

  response = run({{"mode", "mkdir"}, {"path", "~/Docs/made"}});
  ASSERT_EQ(response.value("ok", false), true) << response.dump();

  response = run({{"mode", "move"}, {"path", "~/Docs/new.txt"}, {"destination", "~/Docs/made/moved.txt"}});
  EXPECT_EQ(response["data"],
            with_home(json{{"from", "$HOME/Docs/new.txt"}, {"to", "$HOME/Docs/made/moved.txt"}}, home_.path()))
      << response.dump();
  EXPECT_EQ(contents("Docs/made/moved.txt"), "one 2");

  response = run({{"mode", "delete"}, {"path", "~/Docs/made"}});
  // "made" still holds moved.txt at this point.
  EXPECT_EQ(response.value("error", ""), "directory must be empty") << response.dump();
  response = run({{"mode", "delete"}, {"path", "~/Docs/made/moved.txt"}});
  EXPECT_EQ(response["data"],
            with_home(json{{"deleted", "$HOME/Docs/made/moved.txt"}, {"nonRecursive", true}}, home_.path()))
      << response.dump();
}

TEST_F(OperateFs, ListOfHomeInFullMode) {
  const json response = run({{"mode", "list"}, {"path", "~"}});
  ASSERT_EQ(response.value("ok", false), true) << response.dump();
  std::vector<std::string> names;
  for (const auto& entry : response["data"]["entries"]) names.push_back(entry["name"]);
  // The names come in byte order, so uppercase sorts before lowercase. The protected folders are
  // listed by name in full mode, and .config is absent because no policy file was written.
  EXPECT_EQ(names, (std::vector<std::string>{".gnupg", ".ssh", "Docs", "Other", "notes.txt"}));
  EXPECT_EQ(response["data"]["path"], home_.path().string());
}

TEST_F(OperateFs, FullSearchFromHomeWalksProtectedFolders) {
  const json response = run({{"mode", "search"}, {"path", "~"}, {"query", "config"}});
  ASSERT_EQ(response.value("ok", false), true) << response.dump();
  // The walk descends into .ssh and finds "config" there, and it is the only match; .gnupg/key is
  // walked but does not match the query.
  EXPECT_EQ(response["data"]["matches"], json::array({(home_.path() / ".ssh/config").string()}));
}

}  // namespace operate_fs_test
