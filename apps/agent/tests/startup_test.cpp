// Start-up of the real agent: addresses, credential, status-file removal, the access note.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/agent_process.hpp"
#include "support/temp_home.hpp"
#include "support/test_gateway.hpp"

namespace startup_test {

namespace fs = std::filesystem;
using testing_support::AgentProcess;
using testing_support::Environment;
using testing_support::kAccountPath;
using testing_support::kTestCredential;
using testing_support::TempHome;
using testing_support::TestGateway;

constexpr const char* kAccessNote = "Full Access enabled; scope-authorized MCP operations use saved local permissions";
const std::string kConnectedLine = "Kavro account transport connected; account-bound device credentials enforced";

// Builds the environment for one case; the gateway is up and accepting.
using Setup = std::function<void(const TempHome&, const TestGateway&, Environment&)>;

Environment base_environment(const TempHome& home, const TestGateway& gateway) {
  return {{"HOME", home.path().string()}, {"KAVRO_WS_URL", gateway.account_url()}};
}

void token_file(const TempHome& home, Environment& environment, std::string_view content,
                fs::perms mode = fs::perms(0600)) {
  environment["KAVRO_DEVICE_TOKEN_FILE"] = home.write("token", content, mode).string();
}

struct StartupCase {
  const char* name;
  Setup setup;
  const char* error_line;  // nullptr: the agent starts and connects
};

class Startup : public testing::TestWithParam<StartupCase> {};

TEST_P(Startup, StopsWithTheErrorLineOrConnects) {
  const auto& row = GetParam();
  TempHome home;
  TestGateway gateway;
  Environment environment = base_environment(home, gateway);
  row.setup(home, gateway, environment);

  AgentProcess agent(environment);
  if (row.error_line) {
    const auto status = agent.wait_exit();
    ASSERT_TRUE(status) << agent.output();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1) << agent.output();
    EXPECT_EQ(agent.stderr_lines(), std::vector<std::string>{row.error_line}) << agent.output();
    EXPECT_TRUE(agent.stdout_lines().empty()) << agent.output();
  } else {
    ASSERT_TRUE(agent.wait_stdout(kConnectedLine)) << agent.output();
    const auto handshake = gateway.next_handshake(kAccountPath);
    ASSERT_TRUE(handshake);
    EXPECT_TRUE(handshake->authorization.starts_with("Bearer k")) << handshake->authorization;
    EXPECT_NE(handshake->authorization.back(), '\n');
    agent.interrupt();
    const auto status = agent.wait_exit();
    ASSERT_TRUE(status) << agent.output();
    EXPECT_EQ(status->code, 0) << agent.output();
  }
}

const std::string kUrlError = R"x(Error: "Use wss:// in production (ws:// only for loopback testing)")x";
const std::string kMcpError = R"x(Error: "MCP WebSocket URL must be secure and distinct from account URL")x";
const std::string kInvalid = R"x(Error: "Invalid Kavro device credential")x";
const std::string k32(32, 'k');
const std::string kCredentialLine = std::string(kTestCredential) + "\n";

std::vector<StartupCase> cases() {
  const auto good = [](const TempHome& home, const TestGateway&, Environment& environment) {
    token_file(home, environment, kCredentialLine);
  };
  const auto with_token = [](std::string content, fs::perms mode = fs::perms(0600)) {
    return [content, mode](const TempHome& home, const TestGateway&, Environment& environment) {
      token_file(home, environment, content, mode);
    };
  };
  const auto with_variable = [](std::string name, std::string value, Setup then) {
    return [name, value, then](const TempHome& home, const TestGateway& gateway, Environment& environment) {
      then(home, gateway, environment);
      environment[name] = value;
    };
  };
  return {
      {"loopback_without_port", with_variable("KAVRO_WS_URL", "ws://localhost/agent/ws", good), kUrlError.c_str()},
      {"upper_case_scheme", with_variable("KAVRO_WS_URL", "WSS://example.com/agent/ws", good), kUrlError.c_str()},
      {"plain_ws_to_another_host", with_variable("KAVRO_WS_URL", "ws://example.com:80/agent/ws", good),
       kUrlError.c_str()},
      {"empty_account_address", with_variable("KAVRO_WS_URL", "", good), kUrlError.c_str()},
      // The prefix is there, but the host is what follows the user part.
      {"loopback_prefix_as_user_part", with_variable("KAVRO_WS_URL", "ws://127.0.0.1:1@127.0.0.2:8788/agent/ws", good),
       kUrlError.c_str()},
      {"localhost_prefix_as_user_part", with_variable("KAVRO_WS_URL", "ws://localhost:1@localhost:8788/agent/ws", good),
       kUrlError.c_str()},
      {"mcp_loopback_prefix_as_user_part",
       with_variable("KAVRO_MCP_WS_URL", "ws://127.0.0.1:1@127.0.0.2:8788/beta/agent/ws", good), kMcpError.c_str()},
      {"mcp_same_as_account",
       [good](const TempHome& home, const TestGateway& gateway, Environment& environment) {
         good(home, gateway, environment);
         environment["KAVRO_MCP_WS_URL"] = gateway.account_url();
       },
       kMcpError.c_str()},
      {"mcp_not_secure", with_variable("KAVRO_MCP_WS_URL", "ws://example.com:80/beta/agent/ws", good),
       kMcpError.c_str()},
      {"mcp_blank_means_none", with_variable("KAVRO_MCP_WS_URL", "   ", good), nullptr},
      {"url_error_before_missing_credential", with_variable("KAVRO_WS_URL", "http://x", [](auto&, auto&, auto&) {}),
       kUrlError.c_str()},
      {"no_credential_at_all", [](const TempHome&, const TestGateway&, Environment&) {}, "Error: NotPresent"},
      {"credential_from_variable",
       with_variable("KAVRO_DEVICE_TOKEN", std::string(kTestCredential), [](auto&, auto&, auto&) {}), nullptr},
      {"token_31_bytes", with_token(std::string(31, 'k')), kInvalid.c_str()},
      {"token_32_bytes", with_token(k32), nullptr},
      {"token_256_bytes_trimmed", with_token("  " + std::string(256, 'k') + "\r\n"), nullptr},
      {"token_257_bytes", with_token(std::string(257, 'k')), kInvalid.c_str()},
      {"token_with_inner_space", with_token(k32 + " " + k32), kInvalid.c_str()},
      {"token_not_ascii", with_token(k32 + "\xC3\xA9"), kInvalid.c_str()},
      {"token_file_0640", with_token(k32, fs::perms(0640)), R"x(Error: "Token file must be private (chmod 600)")x"},
      {"token_file_0400", with_token(k32, fs::perms(0400)), nullptr},
      {"token_file_is_directory",
       [](const TempHome& home, const TestGateway&, Environment& environment) {
         fs::create_directories(home.path() / "token-dir");
         environment["KAVRO_DEVICE_TOKEN_FILE"] = (home.path() / "token-dir").string();
       },
       R"x(Error: "Token file must be a regular file")x"},
      {"token_file_is_link_to_good_file",
       [](const TempHome& home, const TestGateway&, Environment& environment) {
         const auto target = home.write("real-token", k32);
         fs::create_symlink(target, home.path() / "link-token");
         environment["KAVRO_DEVICE_TOKEN_FILE"] = (home.path() / "link-token").string();
       },
       R"x(Error: "Token file must be a regular file")x"},
      {"token_file_missing",
       [](const TempHome& home, const TestGateway&, Environment& environment) {
         environment["KAVRO_DEVICE_TOKEN_FILE"] = (home.path() / "absent").string();
         environment["KAVRO_DEVICE_TOKEN"] = std::string(kTestCredential);  // the file wins
       },
       "Error: No such file or directory (os error 2)"},
      {"token_file_not_utf8", with_token(k32 + "\xFF"), "Error: stream did not contain valid UTF-8"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, Startup, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartupOrder, StatusFilesAreRemovedBeforeTheCredentialIsRead) {
  TempHome home;
  TestGateway gateway;
  const auto account = home.write(".config/kavro/connection-status.json", "{}");
  const auto mcp = home.write(".config/kavro/mcp-connection-status.json", "{}");
  AgentProcess agent(base_environment(home, gateway));  // no credential
  ASSERT_TRUE(agent.wait_exit());
  EXPECT_EQ(agent.stderr_lines(), std::vector<std::string>{"Error: NotPresent"}) << agent.output();
  EXPECT_FALSE(fs::exists(account));
  EXPECT_FALSE(fs::exists(mcp));
}

TEST(StartupOrder, AddressesAreCheckedBeforeAnyFileIsTouched) {
  TempHome home;
  TestGateway gateway;
  const auto account = home.write(".config/kavro/connection-status.json", "{}");
  Environment environment = base_environment(home, gateway);
  environment["KAVRO_WS_URL"] = "ws://localhost/agent/ws";
  environment["KAVRO_DEVICE_TOKEN"] = std::string(kTestCredential);
  AgentProcess agent(environment);
  ASSERT_TRUE(agent.wait_exit());
  EXPECT_TRUE(fs::exists(account)) << agent.output();
}

struct NoteCase {
  const char* name;
  const char* policy;  // nullptr: no policy file
  bool home_known;
  bool note;
};

class AccessNote : public testing::TestWithParam<NoteCase> {};

TEST_P(AccessNote, IsWrittenOnlyForFullAccess) {
  const auto& row = GetParam();
  TempHome home;
  TestGateway gateway;
  if (row.policy) home.write(".config/kavro/access-policy.json", row.policy);
  Environment environment = {{"KAVRO_WS_URL", gateway.account_url()},
                             {"KAVRO_DEVICE_TOKEN", std::string(kTestCredential)}};
  if (row.home_known) environment["HOME"] = home.path().string();
  AgentProcess agent(environment);
  ASSERT_TRUE(agent.wait_stdout(kConnectedLine)) << agent.output();
  agent.interrupt();
  ASSERT_TRUE(agent.wait_exit());
  const auto lines = agent.stderr_lines();
  const bool noted = std::find(lines.begin(), lines.end(), kAccessNote) != lines.end();
  EXPECT_EQ(noted, row.note) << agent.output();
}

INSTANTIATE_TEST_SUITE_P(Cases, AccessNote,
                         testing::Values(NoteCase{"no_policy_file", nullptr, true, true},
                                         NoteCase{"no_home_directory", nullptr, false, true},
                                         NoteCase{"full_policy", R"({"mode":"full","allowedPaths":[]})", true, true},
                                         NoteCase{"restricted_policy", R"({"mode":"restricted","allowedPaths":[]})",
                                                  true, false},
                                         NoteCase{"malformed_policy", "{", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace startup_test
