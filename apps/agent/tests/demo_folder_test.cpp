#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "support/dispatch.hpp"
#include "support/temp_home.hpp"

namespace demo_folder_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kPolicy = ".config/kavro/access-policy.json";

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

json demo(const char* mode, std::optional<std::string> path = std::nullopt, json id = kId) {
  json request = {{"type", "fs_request"}, {"id", id}, {"mode", mode}, {"demo", true}};
  if (path) request["path"] = *path;
  return request;
}

std::string error_of(const json& response) {
  return response.value("ok", true) ? "(success)" : response.value("error", "(no error member)");
}

// A home whose Kavro-Test folder holds a small tree, links and one oversized file.
class TestFolder : public ::testing::Test {
 protected:
  TestFolder() : home_variable_("HOME", home_.path().string()), profile_variable_("USERPROFILE", std::nullopt) {
    home_.write("Kavro-Test/notes.txt", "hello notes\n");
    home_.write("Kavro-Test/sub/inner.txt", "inner");
    home_.write("Kavro-Test/exact.txt", std::string(16384, 'x'));
    home_.write("Kavro-Test/over.txt", std::string(16385, 'x'));
    home_.write("Kavro-Test/latin1.txt", "caf\xE9");
    home_.write("outside.txt", "secret");
    fs::create_symlink("notes.txt", folder() / "link.txt");
    fs::create_symlink(home_.path() / "outside.txt", folder() / "escape.txt");
    fs::create_directory_symlink("sub", folder() / "linkdir");
  }

  fs::path folder() const { return home_.path() / "Kavro-Test"; }

  void write_policy(const json& policy, fs::perms mode = fs::perms(0600)) const {
    home_.write(kPolicy, json_text(policy), mode);
  }

  testing_support::TempHome home_;
  ScopedVariable home_variable_;
  ScopedVariable profile_variable_;
};

// ---------------------------------------------------------------------------------------------
// Refusals on a well-formed test folder

struct RefusalCase {
  const char* name;
  json request;
  const char* error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class TestFolderRefusals : public TestFolder, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TestFolderRefusals, AnswersTheMessage) {
  const auto& c = GetParam();
  const auto response = testing_support::answer(c.request);
  EXPECT_EQ(error_of(response), c.error) << json_text(response);
  EXPECT_EQ(response["type"], "fs_result");
  EXPECT_FALSE(response.contains("data")) << json_text(response);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestFolderRefusals,
    ::testing::Values(RefusalCase{"id_too_short", demo("read", "notes.txt", "abc"), "invalid request id"},
                      RefusalCase{"id_not_a_string", demo("read", "notes.txt", 36), "invalid request id"},
                      RefusalCase{"parent_after_name", demo("read", "notes/../x"), "invalid relative path"},
                      RefusalCase{"parent_first", demo("read", "../outside.txt"), "invalid relative path"},
                      RefusalCase{"absolute", demo("read", "/etc/hosts"), "invalid relative path"},
                      RefusalCase{"nul_inside", demo("read", std::string("notes.txt\0x", 11)), "invalid relative path"},
                      RefusalCase{"over_240_bytes", demo("read", std::string(241, 'a')), "invalid relative path"},
                      RefusalCase{"exactly_240_bytes_is_a_name", demo("read", std::string(240, 'a')), "path not found"},
                      RefusalCase{"missing_file", demo("read", "nope.txt"), "path not found"},
                      RefusalCase{"missing_in_the_middle", demo("list", "nope/deeper"), "path not found"},
                      RefusalCase{"link_to_a_file_inside", demo("read", "link.txt"), "symlinks are not allowed"},
                      RefusalCase{"link_to_outside", demo("read", "escape.txt"), "symlinks are not allowed"},
                      RefusalCase{"link_along_the_way", demo("read", "linkdir/inner.txt"), "symlinks are not allowed"},
                      RefusalCase{"list_of_a_file", demo("list", "notes.txt"), "not a directory"},
                      RefusalCase{"read_of_a_folder", demo("read", "sub"), "not a small text file"},
                      RefusalCase{"read_of_16385_bytes", demo("read", "over.txt"), "not a small text file"},
                      RefusalCase{"read_of_latin1", demo("read", "latin1.txt"), "only UTF-8 text is supported"},
                      // Only "read" and "list" are served in the folder: "stat" looks in the home.
                      RefusalCase{"stat_is_served_in_the_home", demo("stat", "notes.txt"), "path not accessible"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TestFolder, InvalidIdIsEchoedAsReceived) {
  const auto response = testing_support::answer(demo("read", "notes.txt", "abc"));
  EXPECT_EQ(response["id"], "abc") << json_text(response);
  const auto numeric = testing_support::answer(demo("read", "notes.txt", 36));
  EXPECT_EQ(numeric["id"], "") << json_text(numeric);
}

// ---------------------------------------------------------------------------------------------
// Reading and listing

TEST_F(TestFolder, ReadsThroughDotComponentsAndEchoesThePathText) {
  const auto response = testing_support::answer(demo("read", "./notes.txt"));
  EXPECT_EQ(
      json_text(response),
      json_text(
          {{"type", "fs_result"},
           {"id", kId},
           {"ok", true},
           {"data",
            {{"path", "./notes.txt"}, {"content", "hello notes\n"}, {"readOnly", true}, {"root", "Kavro-Test"}}}}));
}

TEST_F(TestFolder, ReadsA16KiBFileWhole) {
  const auto exact = testing_support::answer(demo("read", "exact.txt"));
  ASSERT_EQ(error_of(exact), "(success)") << json_text(exact);
  EXPECT_EQ(exact["data"]["content"].get<std::string>().size(), 16384u);
}

TEST_F(TestFolder, ListsTheFolderSortedWithTypesWhenPathIsAbsent) {
  fs::remove(folder() / "over.txt");
  fs::remove(folder() / "latin1.txt");
  ASSERT_EQ(::mkfifo((folder() / "Pipe").c_str(), 0600), 0);
  for (const json& path : {json(nullptr), json(5)}) {
    auto request = demo("list");
    if (!path.is_null()) request["path"] = path;  // not a string counts as absent
    const auto response = testing_support::answer(request);
    ASSERT_EQ(error_of(response), "(success)") << json_text(response);
    EXPECT_EQ(json_text(response["data"]), json_text({{"path", "."},
                                                      {"readOnly", true},
                                                      {"root", "Kavro-Test"},
                                                      {"entries",
                                                       {{{"name", "Pipe"}, {"type", "other"}},
                                                        {{"name", "escape.txt"}, {"type", "symlink"}},
                                                        {{"name", "exact.txt"}, {"type", "file"}},
                                                        {{"name", "link.txt"}, {"type", "symlink"}},
                                                        {{"name", "linkdir"}, {"type", "symlink"}},
                                                        {{"name", "notes.txt"}, {"type", "file"}},
                                                        {{"name", "sub"}, {"type", "directory"}}}}}));
  }
}

TEST_F(TestFolder, ListsASubfolderByRelativePath) {
  const auto response = testing_support::answer(demo("list", "sub/"));
  ASSERT_EQ(error_of(response), "(success)") << json_text(response);
  EXPECT_EQ(response["data"]["path"], "sub/");
  EXPECT_EQ(json_text(response["data"]["entries"]), R"([{"name":"inner.txt","type":"file"}])");
}

TEST_F(TestFolder, ListingStopsAtAHundredEntries) {
  for (int i = 0; i < 150; ++i) home_.write("Kavro-Test/many/f" + std::to_string(1000 + i), "");
  const auto response = testing_support::answer(demo("list", "many"));
  ASSERT_EQ(error_of(response), "(success)") << json_text(response);
  const auto& entries = response["data"]["entries"];
  ASSERT_EQ(entries.size(), 100u);
  for (std::size_t i = 1; i < entries.size(); ++i)
    EXPECT_LT(entries[i - 1]["name"].get<std::string>(), entries[i]["name"].get<std::string>());
}

TEST_F(TestFolder, IdOfAnyThirtySixCharactersIsAccepted) {
  const auto response = testing_support::answer(demo("read", "notes.txt", std::string(36, '_')));
  EXPECT_EQ(error_of(response), "(success)") << json_text(response);
  EXPECT_EQ(response["id"], std::string(36, '_'));
}

// ---------------------------------------------------------------------------------------------
// The folder itself

TEST_F(TestFolder, MissingFolder) {
  fs::remove_all(folder());
  EXPECT_EQ(error_of(testing_support::answer(demo("list"))), "test folder missing");
  EXPECT_EQ(error_of(testing_support::answer(demo("read", "notes.txt"))), "test folder missing");
}

TEST_F(TestFolder, FolderThatIsALinkOrAFileIsUnavailable) {
  fs::rename(folder(), home_.path() / "real");
  fs::create_directory_symlink(home_.path() / "real", folder());
  EXPECT_EQ(error_of(testing_support::answer(demo("list"))), "test folder unavailable");
  fs::remove(folder());
  home_.write("Kavro-Test", "a file");
  EXPECT_EQ(error_of(testing_support::answer(demo("list"))), "test folder unavailable");
}

// ---------------------------------------------------------------------------------------------
// Policy and environment, in the handler's order of checks

struct PolicyCase {
  const char* name;
  std::optional<json> policy;  // nothing: no policy file
  fs::perms policy_mode;
  bool select_folder;  // add the test folder's absolute path to `allowedPaths`
  std::optional<std::string> home;
  std::optional<std::string> profile;
  json request;
  const char* error;  // "(success)" when served
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class TestFolderPolicy : public TestFolder, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(TestFolderPolicy, AppliesTheSettings) {
  const auto& c = GetParam();
  if (c.policy) {
    json policy = *c.policy;
    if (c.select_folder) policy["allowedPaths"].push_back(folder().string());
    write_policy(policy, c.policy_mode);
  }
  // "@" stands for the temporary home.
  auto actual = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (v && *v == "@") return home_.path().string();
    return v;
  };
  ScopedVariable home("HOME", actual(c.home));
  ScopedVariable profile("USERPROFILE", actual(c.profile));
  const auto response = testing_support::answer(c.request);
  EXPECT_EQ(error_of(response), c.error) << json_text(response);
}

const json kRestrictedElsewhere = {{"mode", "restricted"}, {"allowedPaths", json::array({"/nonexistent-elsewhere"})}};

INSTANTIATE_TEST_SUITE_P(
    Cases, TestFolderPolicy,
    ::testing::Values(
        PolicyCase{"no_policy_file_is_full", std::nullopt, {}, false, "@", std::nullopt, demo("list"), "(success)"},
        PolicyCase{"full", json{{"mode", "full"}}, fs::perms(0600), false, "@", std::nullopt, demo("list"),
                   "(success)"},
        PolicyCase{"restricted_without_the_folder", kRestrictedElsewhere, fs::perms(0600), false, "@", std::nullopt,
                   demo("read", "notes.txt"), "path not allowed by device access settings"},
        PolicyCase{"restricted_with_the_folder", kRestrictedElsewhere, fs::perms(0600), true, "@", std::nullopt,
                   demo("read", "notes.txt"), "(success)"},
        PolicyCase{"status_only", json{{"mode", "status_only"}}, fs::perms(0600), false, "@", std::nullopt,
                   demo("list"), "device access is disabled in Kavro settings"},
        PolicyCase{"untrusted_policy_file_is_status_only", json{{"mode", "full"}}, fs::perms(0644), false, "@",
                   std::nullopt, demo("list"), "device access is disabled in Kavro settings"},
        PolicyCase{"policy_before_path_rules", json{{"mode", "status_only"}}, fs::perms(0600), false, "@", std::nullopt,
                   demo("read", "../x"), "device access is disabled in Kavro settings"},
        PolicyCase{"home_only_from_HOME", std::nullopt, {}, false, std::nullopt, "@", demo("list"), "home unavailable"},
        PolicyCase{"no_home_at_all_means_no_policy",
                   std::nullopt,
                   {},
                   false,
                   std::nullopt,
                   std::nullopt,
                   demo("list"),
                   "device policy missing"},
        PolicyCase{"id_before_policy",
                   std::nullopt,
                   {},
                   false,
                   std::nullopt,
                   std::nullopt,
                   demo("list", std::nullopt, "short"),
                   "invalid request id"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace demo_folder_test
