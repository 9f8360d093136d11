// The file operations through the running agent and a scripted gateway, in each access mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/json_text.hpp"
#include "support/connected_agent.hpp"
#include "support/outcome_text.hpp"

namespace fs_agent_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ConnectedAgent;
using testing_support::fs_request;

using testing_support::text_of;

// Returns the error text only when a response exists and its "ok" member is explicitly false. A
// missing "ok" counts as true, so a success or no response at all yields the marker "(not an
// error)". That marker never equals an expected message, so the assertion fails and shows it.
std::string error_of(const std::optional<json>& response) {
  return response && response->value("ok", true) == false ? response->value("error", "") : "(not an error)";
}

// Copies the whole file in binary mode so comparisons see the exact bytes, including a trailing
// newline.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An agent whose home holds a little tree and the given policy (none when empty; "$HOME"
// stands for the temporary home).
class AgentWithPolicy : public ::testing::Test {
 protected:
  // The files are written only after the ConnectedAgent exists, because the temporary home path
  // comes from it.
  void start(std::string policy) {
    agent_ = std::make_unique<ConnectedAgent>();
    home_ = agent_->home.path();
    agent_->home.write("Docs/a.txt", "alpha\n");
    agent_->home.write("Other/b.txt", "beta\n", fs::perms(0644));
    agent_->home.write(".ssh/config", "secret");
    // Each "$HOME" (five characters) becomes the home path, and the search resumes where the
    // replacement starts. For example, ["$HOME/Docs"] becomes [home + "/Docs"].
    for (auto at = policy.find("$HOME"); at != std::string::npos; at = policy.find("$HOME", at))
      policy.replace(at, 5, home_.string());
    // An empty policy writes no file at all, so this step creates no .config/kavro folder.
    if (!policy.empty()) agent_->home.write(".config/kavro/access-policy.json", policy);
    // A fatal failure here returns only from start, not from the test that called it.
    ASSERT_TRUE(agent_->mcp) << agent_->agent->output();
  }

  // Wraps the operation name and members with fs_request and hands them to the connected agent,
  // which answers with an optional JSON value.
  std::optional<json> request(std::string_view mode, json members) {
    return agent_->request(fs_request(mode, std::move(members)));
  }

  // Held by pointer so that each test builds the agent inside start, after it has chosen a policy,
  // rather than when the fixture is constructed.
  std::unique_ptr<ConnectedAgent> agent_;
  fs::path home_;
};

TEST_F(AgentWithPolicy, FullAccessChangesFilesOutsideProtectedFolders) {
  start("");  // no policy file: full access

  auto response = request("write", {{"path", "~/Other/b.txt"}, {"content", "replaced"}});
  ASSERT_TRUE(response && response->value("ok", false)) << text_of(response);
  // Checks that the text begins with this prefix: data comes first and bytesWritten precedes path,
  // and 8 is the length of "replaced".
  EXPECT_EQ(json_text(*response).find(R"({"data":{"bytesWritten":8,"path":)"), 0u) << text_of(response);
  EXPECT_EQ(contents(home_ / "Other/b.txt"), "replaced");
  struct stat info {};
  ASSERT_EQ(::stat((home_ / "Other/b.txt").c_str(), &info), 0);
  // The file was created with 0644, yet after the write it is 0600, so the write does not keep the
  // old mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The agent's temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "Other"), fs::directory_iterator()), 1);

  response = request("read", {{"path", "~/Other/b.txt"}});
  ASSERT_TRUE(response) << text_of(response);
  EXPECT_EQ((*response)["data"], (json{{"path", (home_ / "Other/b.txt").string()}, {"content", "replaced"}}));

  // A path without "~" still lands in the home folder, as the edited file there shows.
  response = request("edit", {{"path", "Docs/a.txt"}, {"old", "alpha"}, {"new", "ALPHA"}});
  EXPECT_EQ((*response)["data"]["replacements"], 1) << text_of(response);
  EXPECT_EQ(contents(home_ / "Docs/a.txt"), "ALPHA\n");

  // The query "a.TXT" finds a.txt, so matching ignores case, and b.txt is not listed.
  response = request("search", {{"path", "~"}, {"query", "a.TXT"}});
  EXPECT_EQ((*response)["data"]["matches"], json::array({(home_ / "Docs/a.txt").string()})) << text_of(response);

  // Even with full access, a write into .ssh is refused and the file keeps its old content.
  EXPECT_EQ(error_of(request("write", {{"path", "~/.ssh/config"}, {"content", "x"}})),
            "Kavro credentials and OS secret folders are protected");
  EXPECT_EQ(contents(home_ / ".ssh/config"), "secret");
  // The device-token path is refused although the tree holds no such file, so the refusal comes
  // before any lookup.
  EXPECT_EQ(error_of(request("read", {{"path", "~/.config/kavro/device-token"}})),
            "Kavro credentials and OS secret folders are protected");
}

TEST_F(AgentWithPolicy, RestrictedReadsOnlyTheSelection) {
  start(R"({"mode":"restricted","allowedPaths":["$HOME/Docs"]})");

  auto response = request("list", {{"path", "~/Docs"}});
  ASSERT_TRUE(response && response->value("ok", false)) << text_of(response);
  // The size is 6 bytes for "alpha\n", and the listing holds only that one file.
  EXPECT_EQ((*response)["data"]["entries"], json::array({{{"name", "a.txt"}, {"type", "file"}, {"size", 6}}}));

  EXPECT_EQ(error_of(request("read", {{"path", "~/Other/b.txt"}})), "path outside selected files and folders");
  // Writing inside the allowed folder is still refused, because restricted mode only reads.
  EXPECT_EQ(error_of(request("write", {{"path", "~/Docs/a.txt"}, {"content", "x"}})),
            "file modifications require Full Access in local settings");
  EXPECT_EQ(contents(home_ / "Docs/a.txt"), "alpha\n");
}

TEST_F(AgentWithPolicy, StatusOnlyRefusesEveryFileOperation) {
  start(R"({"mode":"status_only"})");
  // Reads get one message and modifications another, as the delete below shows.
  EXPECT_EQ(error_of(request("stat", {{"path", "~/Docs/a.txt"}})), "access disabled in local Kavro settings");
  EXPECT_EQ(error_of(request("delete", {{"path", "~/Docs/a.txt"}})),
            "file modifications require Full Access in local settings");
  EXPECT_TRUE(fs::exists(home_ / "Docs/a.txt"));
}

TEST_F(AgentWithPolicy, PolicyIsReadAfreshForEveryRequest) {
  start("");
  auto response = request("mkdir", {{"path", "~/first"}});
  EXPECT_TRUE(response && response->value("ok", false)) << text_of(response);

  // The policy changes on disk between two requests to the same running agent.
  agent_->home.write(".config/kavro/access-policy.json", R"({"mode":"status_only"})");
  EXPECT_EQ(error_of(request("mkdir", {{"path", "~/second"}})),
            "file modifications require Full Access in local settings");
  EXPECT_FALSE(fs::exists(home_ / "second"));
}

TEST_F(AgentWithPolicy, InsecurePolicyFileTurnsAccessOff) {
  start("");
  // The policy is read afresh for every request.
  agent_->home.write(".config/kavro/access-policy.json", R"({"mode":"full"})", fs::perms(0644));
  EXPECT_EQ(error_of(request("read", {{"path", "~/Docs/a.txt"}})), "access disabled in local Kavro settings");
}

}  // namespace fs_agent_test
