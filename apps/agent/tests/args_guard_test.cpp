/*
 * Parameterized tests for three argument helpers: data_string bounds a string member, path_arg
 * resolves a path against a home, and allowed decides whether settings permit an access. Each
 * suite pairs a case struct with a PrintTo that names the case, one TEST_P, and an instantiation
 * whose name generator reuses that name. The Guard cases run against a temporary home reached
 * through a symlink, with protected folders and links into them created on disk. This means
 * refusals must hold whether a path is written through the link or in canonical form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "core/guard.hpp"
#include "core/messages.hpp"
#include "core/policy.hpp"
#include "operations/args.hpp"
#include "support/temp_home.hpp"

namespace args_guard_test {

namespace fs = std::filesystem;
namespace messages = operations::messages;
using nlohmann::json;
using operations::Access;
using operations::Message;
using policy::AccessMode;

// Renders either alternative as text, so a failed ASSERT shows what actually came back instead of
// only that the variant held the wrong type.
std::string describe(const operations::OrMessage<fs::path>& result) {
  if (const auto* m = std::get_if<Message>(&result)) return "message: " + std::string(m->text);
  return "path: " + std::get<fs::path>(result).string();
}

// ---------------------------------------------------------------------------------------------
// data_string

struct StringCase {
  const char* name;
  json request;
  std::size_t max;
  // When text is set, the call must succeed with exactly that string and message is ignored.
  // Otherwise message is the expected refusal.
  std::optional<std::string> text;  // nothing: the message below
  Message message;
};

// Lets gtest print a failing parameter by its case name rather than dumping the struct's bytes.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class DataString : public ::testing::TestWithParam<StringCase> {};

TEST_P(DataString, BoundsTheText) {
  const auto& c = GetParam();
  // The member is always read under the key "m", with the case's byte limit.
  const auto result = operations::data_string(c.request, "m", c.max);
  if (c.text) {
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<Message>(result).text;
    EXPECT_EQ(std::get<std::string>(result), *c.text);
  } else {
    ASSERT_TRUE(std::holds_alternative<Message>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<Message>(result).text, c.message.text);
  }
}

// The cases pin the rules: a non-string, null or absent member, or a request that is not an
// object, all give missing_string_argument. An empty string is accepted. Eight bytes pass under a
// limit of 8 and nine are refused. The limit_counts_bytes text is ten bytes, so it is refused.
// Carriage return and NUL are refused, while line feed and tab pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataString,
    ::testing::Values(
        StringCase{"absent", json::object(), 8, std::nullopt, messages::missing_string_argument},
        StringCase{"number", json{{"m", 5}}, 8, std::nullopt, messages::missing_string_argument},
        StringCase{"null", json{{"m", nullptr}}, 8, std::nullopt, messages::missing_string_argument},
        StringCase{"request_not_object", json::array({"m"}), 8, std::nullopt, messages::missing_string_argument},
        StringCase{"empty_is_valid", json{{"m", ""}}, 8, "", {}},
        StringCase{"at_the_limit", json{{"m", "12345678"}}, 8, "12345678", {}},
        StringCase{"one_past_the_limit", json{{"m", "123456789"}}, 8, std::nullopt, messages::invalid_argument},
        StringCase{"limit_counts_bytes", json{{"m", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}}, 8, std::nullopt,
                   messages::invalid_argument},
        StringCase{"carriage_return", json{{"m", "a\r\nb"}}, 8, std::nullopt, messages::invalid_argument},
        StringCase{"nul", json{{"m", std::string("a\0b", 3)}}, 8, std::nullopt, messages::invalid_argument},
        StringCase{"line_feed_and_tab_pass", json{{"m", "a\n\tb"}}, 8, "a\n\tb", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// path_arg

struct PathCase {
  const char* name;
  json path;
  std::optional<std::string> expected;
  Message message;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathArg : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathArg, ResolvesAgainstHome) {
  const auto& c = GetParam();
  json request = json::object();
  // A null path in the case stands for leaving the member out, which is how the "absent" case
  // differs from the "number" case.
  if (!c.path.is_null()) request["path"] = c.path;
  // The home is fixed at "/home/u", so every expected result is a plain string compare.
  const auto result = operations::path_arg(request, "path", "/home/u");
  if (c.expected) {
    ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << describe(result);
    EXPECT_EQ(std::get<fs::path>(result).string(), *c.expected);
  } else {
    ASSERT_TRUE(std::holds_alternative<Message>(result)) << describe(result);
    EXPECT_EQ(std::get<Message>(result).text, c.message.text);
  }
}

// A leading "~" alone or followed by "/" expands to the home. "~//etc/hosts" thus ends up
// absolute, while "~bob" is an ordinary relative name. Dot components are kept as written. Any
// ".." component is refused, even in an absolute path, but dots inside a name are not. A slash
// plus 2047 bytes, 2048 in all, passes, and one byte more is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathArg,
    ::testing::Values(PathCase{"tilde_is_home", "~", "/home/u", {}},
                      PathCase{"tilde_slash", "~/a/b", "/home/u/a/b", {}},
                      PathCase{"tilde_double_slash_is_absolute", "~//etc/hosts", "/etc/hosts", {}},
                      PathCase{"absolute_as_given", "/var/x", "/var/x", {}},
                      PathCase{"relative_under_home", ".ssh/config", "/home/u/.ssh/config", {}},
                      PathCase{"tilde_name_is_relative", "~bob/x", "/home/u/~bob/x", {}},
                      PathCase{"dot_component_passes", "a/./b", "/home/u/a/./b", {}},
                      PathCase{"empty", "", std::nullopt, messages::invalid_path},
                      PathCase{"absent", nullptr, std::nullopt, messages::missing_string_argument},
                      PathCase{"number", 7, std::nullopt, messages::missing_string_argument},
                      PathCase{"dot_dot_inside", "a/../b", std::nullopt, messages::traversal_denied},
                      PathCase{"dot_dot_first", "../x", std::nullopt, messages::traversal_denied},
                      PathCase{"dot_dot_absolute", "/a/..", std::nullopt, messages::traversal_denied},
                      PathCase{"dot_dot_after_tilde", "~/..", std::nullopt, messages::traversal_denied},
                      PathCase{"dots_in_a_name_pass", "a/..b/c..", "/home/u/a/..b/c..", {}},
                      PathCase{"longest_path", "/" + std::string(2047, 'a'), "/" + std::string(2047, 'a'), {}},
                      PathCase{"one_byte_too_long", "/" + std::string(2048, 'a'), std::nullopt,
                               messages::invalid_argument},
                      PathCase{"carriage_return", "a\rb", std::nullopt, messages::invalid_argument}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// allowed

struct GuardCase {
  const char* name;
  AccessMode mode;
  std::string path;  // under the home unless absolute
  Access access;
  std::optional<Message> expected;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, RefusesOrAllows) {
  const auto& c = GetParam();
  testing_support::TempHome temp;
  // The home is reached through a link, so the given and canonical forms differ.
  const fs::path real = temp.path() / "real-home";
  const fs::path home = temp.path() / "home";
  temp.write("real-home/Docs/a.txt", "a");
  temp.write("real-home/.ssh/config", "k");
  temp.write("real-home/.gnupg/key", "k");
  temp.write("real-home/.config/kavro/device-token", "t");
  temp.write("real-home/.config/kavro-old/x", "x");
  temp.write("real-home/.sshkeys", "x");
  temp.write("real-home/Library/Keychains/k", "x");
  // An empty .aws folder, so that writing a file that does not exist yet inside a protected folder
  // is exercised.
  fs::create_directories(real / ".aws");
  fs::create_symlink(real, home);
  // Two links into .gnupg, one inside the allowed Docs folder and one at the top. A refusal must
  // come from where a link leads, not from its own name.
  fs::create_symlink(real / ".gnupg", real / "Docs/gpg-link");
  fs::create_symlink(real / ".gnupg", real / "gpg-link");

  policy::AccessSettings settings;
  settings.mode = c.mode;
  // The selection is written through the linked home, the same form that relative case paths take
  // below.
  settings.allowedPaths = {home / "Docs"};
  // Relative case paths are joined to the link form of the home, so they never equal their
  // canonical form.
  const fs::path path = c.path.starts_with("/") ? fs::path(c.path) : home / c.path;

  const auto refusal = operations::allowed(settings, home, path, c.access);
  // A missing refusal is compared as the word "allowed", so a failure prints both outcomes side by
  // side.
  EXPECT_EQ(refusal ? refusal->text : "allowed", c.expected ? c.expected->text : "allowed") << path;
}

// Short aliases keep each case row on one line.
const auto kRead = Access::read;
const auto kWrite = Access::write;
const auto kFull = AccessMode::full;
const auto kRestricted = AccessMode::restricted;

// Protected folders are refused even in full mode, for reads and writes, and also for paths not
// created yet, written with a trailing separator or a "." component, or reached through a link.
// Names that only start alike, such as .sshkeys and kavro-old, stay free. Full mode allows paths
// outside the home. Restricted mode still refuses protected folders and reads only inside
// allowedPaths.
INSTANTIATE_TEST_SUITE_P(
    Cases, Guard,
    ::testing::Values(
        GuardCase{"home_itself_is_not_protected", kFull, "", kRead, std::nullopt},
        GuardCase{"ssh_folder", kFull, ".ssh", kRead, messages::protected_folder},
        GuardCase{"ssh_file", kFull, ".ssh/config", kRead, messages::protected_folder},
        GuardCase{"credential_folder", kFull, ".config/kavro/device-token", kWrite, messages::protected_folder},
        GuardCase{"keychains", kFull, "Library/Keychains/k", kRead, messages::protected_folder},
        GuardCase{"new_file_in_aws", kFull, ".aws/credentials", kWrite, messages::protected_folder},
        GuardCase{"new_file_in_missing_gnupg_subfolder", kFull, ".gnupg/new/x", kWrite, messages::protected_folder},
        GuardCase{"trailing_separator", kFull, ".ssh/", kRead, messages::protected_folder},
        GuardCase{"dot_component", kFull, "./.ssh/config", kRead, messages::protected_folder},
        GuardCase{"link_into_gnupg", kFull, "gpg-link", kRead, messages::protected_folder},
        GuardCase{"file_behind_link_into_gnupg", kFull, "Docs/gpg-link/key", kRead, messages::protected_folder},
        GuardCase{"config_kavro_old_is_free", kFull, ".config/kavro-old/x", kWrite, std::nullopt},
        GuardCase{"sshkeys_is_free", kFull, ".sshkeys", kWrite, std::nullopt},
        GuardCase{"outside_home_in_full", kFull, "/tmp", kRead, std::nullopt},
        GuardCase{"restricted_write_protected", kRestricted, ".ssh/config", kWrite, messages::protected_folder},
        GuardCase{"restricted_read_selected", kRestricted, "Docs/a.txt", kRead, std::nullopt},
        GuardCase{"restricted_read_outside", kRestricted, ".config/kavro-old/x", kRead, messages::outside_selection}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GuardHome, ProtectedFolderGivenThroughCanonicalHome) {
  // The same folder written with the canonical home is caught by the resolved test.
  testing_support::TempHome temp;
  temp.write("real-home/.ssh/config", "k");
  fs::create_symlink(temp.path() / "real-home", temp.path() / "home");
  policy::AccessSettings settings;
  // The home is passed in link form while the path uses the canonical temporary folder, so the two
  // share no textual prefix.
  const auto refusal = operations::allowed(settings, temp.path() / "home",
                                           fs::canonical(temp.path()) / "real-home/.ssh/config", Access::read);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->text, messages::protected_folder.text);
}

}  // namespace args_guard_test
