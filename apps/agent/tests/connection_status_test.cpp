// The status files: where they lie, what they hold, how they are written.
#include "core/connection_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/temp_home.hpp"

namespace connection_status_test {

namespace fs = std::filesystem;
using testing_support::TempHome;

// Sets or unsets the variables the status files depend on, restoring them afterwards.
class ScopedEnvironment {
 public:
  // Records each variable's prior value, or that it was unset, before setting or unsetting it, so
  // the destructor can put the environment back as it was.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  // Names are kept as the given pointers, so they must outlive this object. The string literals
  // used here do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The whole file as raw bytes, for exact text comparisons.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The permission bits including setuid, setgid and sticky. The stat result is not checked, so a
// missing file reads as 0 from the zeroed struct.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(ConnectionStatus, WritesCompactSortedJsonWithPrivateModes) {
  TempHome home;
  // Both override variables are unset, so the default location under HOME is the one used.
  ScopedEnvironment environment{{"HOME", home.path().string()},
                                {"KAVRO_CONNECTION_STATUS_FILE", std::nullopt},
                                {"KAVRO_MCP_CONNECTION_STATUS_FILE", std::nullopt}};
  // A folder made by someone else with 0755 and an old file with 0644.
  const fs::path folder = home.path() / ".config/kavro";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  // A folder left at 0755 and a file at 0644 show that writing tightens them to 0700 and 0600
  // rather than keeping what was there.
  home.write(".config/kavro/mcp-connection-status.json", "old", fs::perms(0644));

  // Whole seconds before the write, so last_heartbeat must be at least this.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // connected returns an error code, and false means it succeeded.
  ASSERT_FALSE(connection_status::connected(Channel::mcp));
  const fs::path file = folder / "mcp-connection-status.json";
  const std::string text = read_file(file);
  const auto value = nlohmann::json::parse(text);
  const auto written = value.at("last_heartbeat").get<long long>();
  EXPECT_GE(written, before);
  // The exact text pins compact output with keys in alphabetical order, not just equal JSON.
  EXPECT_EQ(text, R"({"channel":"mcp","connected":true,"last_heartbeat":)" + std::to_string(written) + R"(,"pid":)" +
                      std::to_string(::getpid()) + "}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The per-process temporary file must be gone once it has been renamed into place.
  EXPECT_FALSE(fs::exists(folder / ("mcp-connection-status.tmp-" + std::to_string(::getpid()) + "-mcp")));

  connection_status::disconnected(Channel::mcp);
  EXPECT_FALSE(fs::exists(file));
  connection_status::disconnected(Channel::mcp);  // nothing there: still no error
}

// Which variables each row sets. Those not set are removed from the environment for the test, not
// inherited.
struct LocationCase {
  const char* name;
  bool set_home;
  bool set_profile;
  bool set_override;
  const char* expected;  // relative to the temporary folder; "" for no location
};

class StatusLocation : public testing::TestWithParam<LocationCase> {};

TEST_P(StatusLocation, FollowsTheVariables) {
  const auto& row = GetParam();
  TempHome root;
  const auto at = [&](const char* relative) { return (root.path() / relative).string(); };
  ScopedEnvironment environment{
      {"HOME", row.set_home ? std::optional(at("home")) : std::nullopt},
      {"USERPROFILE", row.set_profile ? std::optional(at("profile")) : std::nullopt},
      {"KAVRO_CONNECTION_STATUS_FILE", row.set_override ? std::optional(at("elsewhere/status")) : std::nullopt}};

  const auto location = connection_status::path(Channel::account);
  if (std::string(row.expected).empty()) {
    EXPECT_FALSE(location.has_value()) << *location;
    EXPECT_FALSE(connection_status::connected(Channel::account));
    return;
  }
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(*location, root.path() / row.expected);
  // The parent folders are not made beforehand, so success here also shows that connected creates
  // the missing folders.
  const auto error = connection_status::connected(Channel::account);
  EXPECT_FALSE(error) << error.message();
  EXPECT_TRUE(fs::exists(root.path() / row.expected));
}

// The override wins over HOME and works without it. USERPROFILE is used only when HOME is unset.
// With none of them set there is no location, and connected reports an error.
INSTANTIATE_TEST_SUITE_P(Cases, StatusLocation,
                         testing::Values(LocationCase{"home", true, true, false,
                                                      "home/.config/kavro/connection-status.json"},
                                         LocationCase{"profile_without_home", false, true, false,
                                                      "profile/.config/kavro/connection-status.json"},
                                         LocationCase{"override_wins", true, true, true, "elsewhere/status"},
                                         LocationCase{"override_without_home", false, false, true, "elsewhere/status"},
                                         LocationCase{"nothing_known", false, false, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty override gives a location with no parent folder, reported with the message "missing
// parent".
TEST(ConnectionStatus, EmptyOverrideFailsWithMissingParent) {
  ScopedEnvironment environment{{"KAVRO_CONNECTION_STATUS_FILE", std::string()}};
  const auto error = connection_status::connected(Channel::account);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "missing parent");
}

TEST(ConnectionStatus, UnwritableFolderReportsTheSystemError) {
  // Permission bits do not stop root, so the refusal this test needs cannot happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  TempHome root;
  const fs::path locked = root.path() / "locked";
  fs::create_directories(locked);
  // The folder to create lies in one the user may not change.
  ScopedEnvironment environment{{"KAVRO_MCP_CONNECTION_STATUS_FILE", (locked / "sub/status.json").string()}};
  // The folder is locked only around the call and unlocked before any assertion. A failing ASSERT
  // therefore still leaves TempHome able to clean it up.
  fs::permissions(locked, fs::perms(0500));
  const auto error = connection_status::connected(Channel::mcp);
  fs::permissions(locked, fs::perms(0700));
  ASSERT_TRUE(error);
  EXPECT_EQ(error, std::errc::permission_denied) << error.message();
}

struct TemporaryCase {
  const char* name;
  const char* location;
  Channel channel;
  const char* expected;
};

class TemporaryName : public testing::TestWithParam<TemporaryCase> {};

TEST_P(TemporaryName, ReplacesOrAddsTheExtension) {
  const auto& row = GetParam();
  // A fixed pid of 812 makes the names predictable. The last extension is replaced, or one is
  // added when there is none, with ".tmp-<pid>-<channel>".
  EXPECT_EQ(connection_status::temporary_path(row.location, row.channel, 812).string(), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemporaryName,
    testing::Values(TemporaryCase{"json_extension", "/h/.config/kavro/connection-status.json", Channel::account,
                                  "/h/.config/kavro/connection-status.tmp-812-account"},
                    TemporaryCase{"no_extension", "/var/tmp/s/status", Channel::account,
                                  "/var/tmp/s/status.tmp-812-account"},
                    TemporaryCase{"last_dot_only", "/x/a.b.json", Channel::mcp, "/x/a.b.tmp-812-mcp"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace connection_status_test

namespace connection_status_test {

// The temporary file is created afresh: a link planted at its name is never written through,
// while a leftover regular file of a failed write is replaced.
TEST(ConnectionStatus, NeverWritesThroughALinkAtTheTemporaryName) {
  TempHome home;
  const fs::path location = home.path() / "status/connection-status.json";
  ScopedEnvironment environment{{"KAVRO_CONNECTION_STATUS_FILE", location.string()}};
  fs::create_directories(location.parent_path());
  // With this process's pid and the same channel, this is exactly the temporary name connected
  // will use.
  const fs::path temporary =
      connection_status::temporary_path(location, Channel::account, static_cast<long>(::getpid()));
  const fs::path victim = home.write("victim.txt", "keep me");
  fs::create_symlink(victim, temporary);

  // The planted link makes connected fail. The file it points to keeps its text, and no status
  // file appears.
  EXPECT_TRUE(connection_status::connected(Channel::account));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::exists(location));

  fs::remove(temporary);
  // A regular file at the temporary name does not block the write. connected succeeds and moves
  // the new file into place, leaving no temporary behind.
  home.write(fs::relative(temporary, home.path()), "left over by a failed write");
  EXPECT_FALSE(connection_status::connected(Channel::account));
  EXPECT_TRUE(fs::exists(location));
  EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace connection_status_test
