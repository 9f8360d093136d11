// The agent's own entries under /proc, through the running agent with its credential taken from
// KAVRO_DEVICE_TOKEN: the start-up environment the system shows no longer holds it, and no
// reading operation reaches those entries under any name that leads to them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "core/messages.hpp"
#include "support/connected_agent.hpp"
#include "support/outcome_text.hpp"

namespace own_process_agent_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ConnectedAgent;
using testing_support::Environment;
using testing_support::fs_request;
using testing_support::text_of;

// A credential of the service's form that nothing else in an answer could spell by chance.
const std::string kCredential = "kvr_dev_" + std::string(43, 'Q');

std::string proc_file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class OwnProcessEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/proc/self/environ")) GTEST_SKIP() << "no /proc on this system";
    agent_ = std::make_unique<ConnectedAgent>(
        Environment{{"KAVRO_DEVICE_TOKEN_FILE", ""}, {"KAVRO_DEVICE_TOKEN", kCredential}});
    ASSERT_TRUE(agent_->mcp) << agent_->agent->output();
    ASSERT_EQ(agent_->mcp->handshake().authorization, "Bearer " + kCredential);
  }

  std::string pid() const { return std::to_string(agent_->agent->pid()); }

  std::unique_ptr<ConnectedAgent> agent_;
};

TEST_F(OwnProcessEntries, StartUpEnvironmentNoLongerHoldsTheCredential) {
  const std::string environment = proc_file_text("/proc/" + pid() + "/environ");
  EXPECT_NE(environment.find("HOME="), std::string::npos);
  EXPECT_EQ(environment.find(kCredential), std::string::npos);
}

TEST_F(OwnProcessEntries, ReadingOperationsAreRefusedUnderEveryName) {
  const fs::path home = agent_->home.path();
  fs::create_directory_symlink("/proc/self", home / "proc-link");
  fs::create_symlink("/proc/" + pid() + "/environ", home / "environ-link");
  std::vector<std::string> paths = {
      "/proc/self",
      "/proc/self/environ",
      "/proc//self/./environ",
      "/proc/thread-self",
      "/proc/thread-self/environ",
      "/proc/" + pid(),
      "/proc/" + pid() + "/environ",
      "/proc/" + pid() + "/task",
      "/proc/" + pid() + "/task/" + pid() + "/environ",
      "~/proc-link",
      "~/proc-link/environ",
      "~/environ-link",
  };
  // Each other thread of the agent: /proc/<tid> leads to the process too, though not listed.
  for (const auto& entry : fs::directory_iterator("/proc/" + pid() + "/task")) {
    const std::string tid = entry.path().filename();
    if (tid == pid()) continue;
    const fs::path link = home / ("thread-link-" + tid);
    fs::create_directory_symlink("/proc/" + tid, link);
    for (const std::string& path : {"/proc/" + tid, "/proc/" + tid + "/environ",
                                    "/proc/" + pid() + "/task/" + tid + "/environ", link.string() + "/environ"})
      paths.push_back(path);
  }
  for (const char* operation : {"read", "list", "stat", "search"}) {
    for (const auto& path : paths) {
      const auto response = agent_->request(fs_request(operation, {{"path", path}, {"query", "environ"}}));
      ASSERT_TRUE(response) << operation << " " << path << "\n" << agent_->agent->output();
      EXPECT_EQ(response->value("error", ""), operations::messages::protected_folder.text)
          << operation << " " << path << ": " << text_of(response);
      EXPECT_EQ(json_text(*response).find(kCredential), std::string::npos) << operation << " " << path;
    }
  }
  // Another process's entries are not the agent's: this test's own ones are readable.
  const auto response = agent_->request(fs_request("stat", {{"path", "/proc/" + std::to_string(::getpid())}}));
  ASSERT_TRUE(response) << agent_->agent->output();
  EXPECT_EQ(response->value("ok", false), true) << text_of(response);
}

}  // namespace own_process_agent_test
