// The agent's gateway sessions, end to end: the real agent against a scripted gateway.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "support/connected_agent.hpp"

namespace gateway_session_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AgentProcess;
using testing_support::ConnectedAgent;
using testing_support::Environment;
using testing_support::fs_request;
using testing_support::GatewayConnection;
using testing_support::kAccountPath;
using testing_support::kMcpPath;
using testing_support::kTestCredential;
using testing_support::kWait;

// Returns the file's bytes unchanged, or an empty string if it cannot be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The account channel maps to connection-status.json and any other channel to
// mcp-connection-status.json, both under .config/kavro in the home.
fs::path status_file(const ConnectedAgent& setup, Channel channel) {
  return setup.home.path() / ".config/kavro" /
         (channel == Channel::account ? "connection-status.json" : "mcp-connection-status.json");
}

// Waits until the file exists (it appears by rename, so it is complete when seen).
bool wait_for_file(const fs::path& path, bool present = true) {
  // Polls every 10 ms until the file's existence matches `present`, giving up after kWait. With
  // present false it waits for the file to vanish.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (fs::exists(path) != present) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(GatewaySession, HandshakeCarriesOnlyTheAuthorizationHeader) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.account && setup.mcp) << setup.agent->output();
  // Both connections must carry the same credential and the same bare header set.
  for (const auto& connection : {setup.account, setup.mcp}) {
    const auto& handshake = connection->handshake();
    EXPECT_EQ(handshake.authorization, "Bearer " + std::string(kTestCredential));
    std::string names;
    // Collects the header names only for the failure message.
    for (const auto& [name, value] : handshake.headers) names += name + ";";
    // Host, Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version and authorization.
    EXPECT_EQ(handshake.headers.size(), 6u) << names;
    EXPECT_FALSE(handshake.has_header("User-Agent")) << names;
    EXPECT_FALSE(handshake.has_header("Sec-WebSocket-Extensions")) << names;
  }
  // Each channel connects on its own request path.
  EXPECT_EQ(setup.account->handshake().target, kAccountPath);
  EXPECT_EQ(setup.mcp->handshake().target, kMcpPath);
  EXPECT_TRUE(setup.agent->wait_stdout("Kavro account transport connected; account-bound device credentials enforced"));
  EXPECT_TRUE(setup.agent->wait_stdout("Kavro mcp transport connected; account-bound device credentials enforced"));
}

// An operation name the dispatcher does not know yields an error answer that echoes the request's
// id.
TEST(GatewaySession, RoundTripsAnOperationRequestThroughTheDispatcher) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  auto request = fs_request("unknown-thing");
  const auto result = setup.request(request);
  ASSERT_TRUE(result) << setup.agent->output();
  // Comparing dumped text checks the member order as well as the values.
  EXPECT_EQ(result->dump(),
            json({{"type", "fs_result"}, {"id", request["id"]}, {"ok", false}, {"error", "unknown operation"}}).dump());
}

TEST(GatewaySession, ResultsAreWrittenCompactWithSortedMembers) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  setup.home.write("note.txt", "hello");
  auto request = fs_request("stat", {{"path", "~/note.txt"}});
  ASSERT_TRUE(setup.mcp->send_text(request.dump()));
  std::optional<std::string> text = setup.mcp->next_message();
  ASSERT_TRUE(text) << setup.agent->output();
  const json value = json::parse(*text);
  // nlohmann's default dump writes no spaces and lists object members in sorted key order. Equal
  // text therefore proves the agent wrote the result compactly and sorted.
  EXPECT_EQ(*text, value.dump()) << "not compact and sorted: " << *text;
  EXPECT_EQ(value.value("ok", false), true) << *text;
}

TEST(GatewaySession, DemoRoutingOnlyForReadAndList) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  // With demo true, "read" resolves the relative name inside this demo folder rather than in the
  // home.
  setup.home.write("Kavro-Test/hello.txt", "hi");
  const auto demo = setup.request(fs_request("read", {{"path", "hello.txt"}, {"demo", true}}));
  ASSERT_TRUE(demo) << setup.agent->output();
  EXPECT_EQ(demo->value("ok", false), true) << demo->dump();
  // "stat" with demo true goes to the dispatcher, which resolves against the home folder.
  setup.home.write("only-in-home.txt", "x");
  const auto stat = setup.request(fs_request("stat", {{"path", "~/only-in-home.txt"}, {"demo", true}}));
  ASSERT_TRUE(stat) << setup.agent->output();
  EXPECT_EQ(stat->value("ok", false), true) << stat->dump();
}

TEST(GatewaySession, AcknowledgmentsWriteTheStatusFile) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.account && setup.mcp) << setup.agent->output();
  const auto account_file = status_file(setup, Channel::account);
  const auto mcp_file = status_file(setup, Channel::mcp);

  // Heartbeats go out, but without an acknowledgment there is no file.
  ASSERT_TRUE(setup.account->next_text());
  EXPECT_FALSE(fs::exists(account_file));

  // "ready" from the gateway counts as the account channel's acknowledgment.
  ASSERT_TRUE(setup.account->send_text("ready"));
  ASSERT_TRUE(wait_for_file(account_file)) << setup.agent->output();
  const json account = json::parse(read_file(account_file));
  EXPECT_EQ(account.value("channel", ""), "account");
  // The file records the agent's own process id.
  EXPECT_EQ(account.value("pid", 0), setup.agent->pid());

  // On the mcp channel, "pong" acts as the acknowledgment.
  ASSERT_TRUE(setup.mcp->send_text("pong"));
  ASSERT_TRUE(wait_for_file(mcp_file)) << setup.agent->output();
  EXPECT_EQ(json::parse(read_file(mcp_file)).value("channel", ""), "mcp");
  struct stat info {};
  ASSERT_EQ(::stat(mcp_file.c_str(), &info), 0);
  // The status file is 0600 and its folder 0700: readable by the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(mcp_file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(GatewaySession, PingIsAnsweredWithItsPayloadThenRefreshesTheFile) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.account) << setup.agent->output();
  // The pong must echo the ping's payload, and the ping also counts as an acknowledgment, so the
  // status file appears without "ready".
  ASSERT_TRUE(setup.account->send_ping("abc"));
  const auto pong = setup.account->next_pong();
  ASSERT_TRUE(pong) << setup.agent->output();
  EXPECT_EQ(*pong, "abc");
  EXPECT_TRUE(wait_for_file(status_file(setup, Channel::account))) << setup.agent->output();
}

TEST(GatewaySession, HeartbeatTextsPerChannelAfterOnePeriod) {
  // One agent second is 100 ms here, so the first heartbeat is due one second after the handshake.
  const auto started = std::chrono::steady_clock::now();
  // KAVRO_TEST_TIME_SCALE_MS shrinks the agent's clock so the heartbeat period passes quickly.
  ConnectedAgent setup(Environment{{"KAVRO_TEST_TIME_SCALE_MS", "100"}});
  ASSERT_TRUE(setup.account && setup.mcp) << setup.agent->output();
  const auto account = setup.account->next_text();
  const auto mcp = setup.mcp->next_text();
  ASSERT_TRUE(account && mcp) << setup.agent->output();
  // The two channels use different heartbeat forms: a JSON object on account and a bare word on
  // mcp.
  EXPECT_EQ(*account, R"({"type":"heartbeat"})");
  EXPECT_EQ(*mcp, "heartbeat");
  // Not sent at once: at least the ten agent seconds after the connection went up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  // A second heartbeat follows, so they repeat each period.
  EXPECT_EQ(setup.account->next_text(), R"({"type":"heartbeat"})");
}

// A message from the gateway that the session refuses: the session ends with the connection
// line, after a line that says why, and the channel's status file goes away. A connection the
// gateway ends refuses nothing.
struct RefusalCase {
  // This is used both as the generated test name and as the printed parameter.
  const char* name;
  Channel channel;
  // The action that the case performs on the chosen connection after it has been acknowledged.
  std::function<void(GatewayConnection&)> send;
  const char* reason;  // nullptr: no refusal line
};

// gtest calls this to print a parameter, so failures show the case name instead of the raw bytes
// of the std::function.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

// The test acknowledges first so the status file exists, then sends the case's message. It then
// checks the refusal line, the removed file, the closed connection, a reconnect, and the untouched
// other channel.
TEST_P(Refusal, EndsTheSessionAndRetries) {
  const auto& row = GetParam();
  ConnectedAgent setup;
  ASSERT_TRUE(setup.account && setup.mcp) << setup.agent->output();
  auto& connection = row.channel == Channel::account ? *setup.account : *setup.mcp;
  const auto path = row.channel == Channel::account ? kAccountPath : kMcpPath;
  const auto file = status_file(setup, row.channel);
  ASSERT_TRUE(connection.send_text("ready"));
  ASSERT_TRUE(wait_for_file(file)) << setup.agent->output();

  row.send(connection);
  // display_name gives the channel's word as it appears in log lines, such as "account" or "mcp".
  const std::string prefix = "Kavro " + std::string(display_name(row.channel));
  const std::string line = prefix + " connection unavailable; retrying.";
  ASSERT_TRUE(setup.agent->wait_stderr(line)) << setup.agent->output();
  // The reason is logged before the retry line, so it is there by now.
  std::vector<std::string> refused;
  for (const auto& logged : setup.agent->stderr_lines())
    if (logged.find(" message refused: ") != std::string::npos) refused.push_back(logged);
  if (row.reason != nullptr)
    EXPECT_EQ(refused, std::vector<std::string>{prefix + " message refused: " + row.reason}) << setup.agent->output();
  else
    EXPECT_TRUE(refused.empty()) << setup.agent->output();
  EXPECT_FALSE(fs::exists(file));
  // The session has ended on the wire too, not just in the log.
  const auto closed = connection.wait_closed();
  ASSERT_TRUE(closed);
  // Nothing is answered on the wire, and a new session follows the wait.
  for (const auto& text : connection.all_texts()) EXPECT_TRUE(text.find("fs_result") == std::string::npos) << text;
  // The retry brings a fresh connection on the same path.
  EXPECT_TRUE(setup.gateway.next_connection(path)) << setup.agent->output();
  // The other channel is undisturbed.
  auto& other = row.channel == Channel::account ? *setup.mcp : *setup.account;
  // A refusal on one channel leaves the other channel's session open.
  EXPECT_FALSE(other.is_closed());
}

// Turns a text into a case action, copying it into the closure so it outlives the INSTANTIATE
// call.
const auto send_text = [](std::string text) {
  return [text](GatewayConnection& connection) { connection.send_text(text); };
};

// A valid request with one more member, "nested", whose value is `depth` nested arrays.
std::string request_with_nested_member(const json& request, std::size_t depth) {
  // For example, depth 2 gives the original text without its final brace, followed by
  // ,"nested":[[]]}. The result stays valid JSON.
  std::string text = request.dump();
  text.pop_back();
  return text + R"(,"nested":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Several account cases share this reason, whether they send a request or a near miss of an
// acknowledgment.
constexpr const char* kAccountRefusal = "Account Gateway cannot issue file or terminal operations";
// This reason covers frames that are not text at all: binary data or a pong the agent never asked
// for.
constexpr const char* kUnexpected = "Unexpected remote message; refusing to execute anything";

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(
        RefusalCase{"account_gets_an_operation_request", Channel::account,
                    send_text(fs_request("mkdir", {{"path", "~/never"}}).dump()), kAccountRefusal},
        RefusalCase{"account_gets_capital_ready", Channel::account, send_text("Ready"), kAccountRefusal},
        RefusalCase{"account_gets_pong_with_line_feed", Channel::account, send_text("pong\n"), kAccountRefusal},
        RefusalCase{"mcp_gets_capital_pong", Channel::mcp, send_text("PONG"), "Remote message is not valid JSON"},
        RefusalCase{"mcp_gets_json_heartbeat", Channel::mcp, send_text(R"({"type":"heartbeat"})"),
                    "Unsupported remote message"},
        RefusalCase{"mcp_gets_json_array", Channel::mcp, send_text("[1,2]"), "Unsupported remote message"},
        RefusalCase{"mcp_gets_member_nested_too_deep", Channel::mcp,
                    [](GatewayConnection& c) {
                      // 257 nested arrays are refused, while 255 are answered in
                      // RequestWithIgnoredDeepMembersIsAnswered. The depth limit applies even to a
                      // member the agent would ignore.
                      c.send_text(request_with_nested_member(fs_request("mkdir", {{"path", "~/never"}}), 257));
                    },
                    "Remote message nested too deeply"},
        RefusalCase{"mcp_gets_a_mebibyte_of_open_brackets", Channel::mcp, send_text(std::string(1024 * 1024 - 16, '[')),
                    "Remote message nested too deeply"},
        RefusalCase{"mcp_gets_binary", Channel::mcp, [](GatewayConnection& c) { c.send_binary("ready"); }, kUnexpected},
        RefusalCase{"account_gets_unsolicited_pong", Channel::account, [](GatewayConnection& c) { c.send_pong("x"); },
                    kUnexpected},
        RefusalCase{"gateway_closes", Channel::mcp, [](GatewayConnection& c) { c.send_close(1000); }, nullptr},
        RefusalCase{"gateway_drops_connection", Channel::account, [](GatewayConnection& c) { c.drop(); }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Nesting up to the limit in members the agent ignores, and brackets inside strings, are
// still answered.
TEST(GatewaySession, RequestWithIgnoredDeepMembersIsAnswered) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  auto nested = fs_request("stat", {{"path", "~"}});
  // 255 nested arrays in an extra member are still accepted.
  ASSERT_TRUE(setup.mcp->send_text(request_with_nested_member(nested, 255)));
  // The raw text is sent directly, so the answer is awaited by the request's own id.
  auto result = setup.mcp->wait_result(nested["id"].get<std::string>());
  ASSERT_TRUE(result) << setup.agent->output();
  EXPECT_EQ(result->value("ok", false), true) << result->dump();

  // 100000 open brackets plus a quote, backslash and brace inside a string value must not count as
  // nesting. nlohmann escapes the quote and backslash when the request is dumped.
  auto quoted = fs_request("stat", {{"path", "~"}, {"note", std::string(100000, '[') + "\"\\{"}});
  result = setup.request(quoted);
  ASSERT_TRUE(result) << setup.agent->output();
  EXPECT_EQ(result->value("ok", false), true) << result->dump();
  // Both requests were answered without ending the session.
  EXPECT_FALSE(setup.mcp->is_closed());
}

// VmRSS of `pid` in KiB, or -1.
long resident_kib(pid_t pid) {
  // Looks for the line starting "VmRSS:". std::stol skips the spaces after the prefix and stops at
  // " kB". If the file or line is missing, for example because the process is gone, the result is
  // -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer is detected through GCC's macro or through Clang's __has_feature.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(GatewaySession, MemoryComesBackAfterAMebibyteOfOpenBrackets) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  // One answered request first, so that the baseline includes a session's working memory.
  ASSERT_TRUE(setup.request(fs_request("stat", {{"path", "~"}}))) << setup.agent->output();
  // The baseline comes after one answered request, so memory any session needs anyway is not
  // counted as growth.
  const long before = resident_kib(setup.agent->pid());
  ASSERT_GT(before, 0);

  ASSERT_TRUE(setup.mcp->send_text(std::string(1024 * 1024 - 16, '[')));
  ASSERT_TRUE(setup.agent->wait_stderr("Kavro mcp connection unavailable; retrying.")) << setup.agent->output();
  const long after = resident_kib(setup.agent->pid());
  // The refused mebibyte may leave behind at most 20 MiB (20 * 1024 KiB) of extra resident memory.
  EXPECT_LT(after, before + 20 * 1024) << "VmRSS " << before << " kB before, " << after << " kB after";
  // The agent carries on: the next session answers.
  auto next = setup.gateway.next_connection(kMcpPath);
  ASSERT_TRUE(next) << setup.agent->output();
  EXPECT_TRUE(next->request(fs_request("stat", {{"path", "~"}}))) << setup.agent->output();
}

// A credential taken from the environment is not passed on to the commands the agent runs.
TEST(GatewaySession, CommandsNeverSeeACredentialFromTheEnvironment) {
  // With the token-file variable blank, the credential comes only from KAVRO_DEVICE_TOKEN.
  ConnectedAgent setup(
      Environment{{"KAVRO_DEVICE_TOKEN_FILE", ""}, {"KAVRO_DEVICE_TOKEN", std::string(kTestCredential)}});
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  EXPECT_EQ(setup.mcp->handshake().authorization, "Bearer " + std::string(kTestCredential));
  const auto result = setup.request(fs_request("exec", {{"command", "env"}}));
  ASSERT_TRUE(result) << setup.agent->output();
  ASSERT_EQ(result->value("ok", false), true) << result->dump();
  const std::string environment = (*result)["data"].value("stdout", "");
  // HOME being present proves the command's environment was captured, so the two absence checks
  // that follow mean something.
  EXPECT_NE(environment.find("HOME="), std::string::npos) << environment;
  EXPECT_EQ(environment.find(kTestCredential), std::string::npos) << environment;
  EXPECT_EQ(environment.find("KAVRO_DEVICE_TOKEN"), std::string::npos) << environment;
}

TEST(GatewaySession, AccountChannelNeverRunsARequest) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.account) << setup.agent->output();
  ASSERT_TRUE(setup.account->send_text(fs_request("mkdir", {{"path", "~/never"}}).dump()));
  // The retry line means the session was refused, and the mkdir was never run.
  ASSERT_TRUE(setup.agent->wait_stderr("Kavro account connection unavailable; retrying.")) << setup.agent->output();
  EXPECT_FALSE(fs::exists(setup.home.path() / "never"));
}

TEST(GatewaySession, SecondRequestWhileOneRunsIsRefusedAsBusy) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  // The first request waits on a file that the test creates only after the busy refusals.
  const auto gate = setup.home.path() / "gate";
  // The command polls every 0.05 s and finishes only after the test writes the gate file, so the
  // slot stays taken until then.
  auto slow = fs_request("exec", {{"command", "while [ ! -e " + gate.string() + " ]; do sleep 0.05; done; echo done"}});
  ASSERT_TRUE(setup.mcp->send_text(slow.dump()));
  // Heartbeats aside, a request sent now finds the slot taken.
  auto second = fs_request("stat", {{"path", "~"}});
  ASSERT_TRUE(setup.mcp->send_text(second.dump()));
  auto busy = setup.mcp->wait_result(second["id"].get<std::string>());
  ASSERT_TRUE(busy) << setup.agent->output();
  // Compared as full text, the busy answer holds exactly the error, the echoed id, ok false and
  // type, in sorted order.
  EXPECT_EQ(busy->dump(), json({{"error", "Kavro agent is already handling another operation"},
                                {"id", second["id"]},
                                {"ok", false},
                                {"type", "fs_result"}})
                              .dump());

  auto numbered = fs_request("stat", {{"path", "~"}});
  // A request whose id is a number is also turned away as busy. Its answer is awaited with an
  // empty id, and only the error is checked.
  numbered["id"] = 42;
  ASSERT_TRUE(setup.mcp->send_text(numbered.dump()));
  auto busy_without_id = setup.mcp->wait_result("");
  ASSERT_TRUE(busy_without_id) << setup.agent->output();
  EXPECT_EQ(busy_without_id->value("error", ""), "Kavro agent is already handling another operation");

  // Opening the gate lets the first request finish, and its result arrives after the refusals.
  setup.home.write("gate", "");
  const auto first = setup.mcp->wait_result(slow["id"].get<std::string>());
  ASSERT_TRUE(first) << setup.agent->output();
  EXPECT_EQ(first->value("ok", false), true) << first->dump();

  // The slot is free again.
  const auto third = setup.request(fs_request("stat", {{"path", "~"}}));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->value("ok", false), true) << third->dump();
}

// A request that names no operation is answered in the loop's own turn: it frees the slot at
// once, and while another operation runs it is turned away as busy like any other.
TEST(GatewaySession, RequestNamingNoOperationFreesTheSlotAndWaitsItsTurn) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.mcp) << setup.agent->output();
  // The unknown operation and the stat in turn show that the error answer left the slot free.
  const auto unknown = setup.request(fs_request("unknown-thing"));
  ASSERT_TRUE(unknown) << setup.agent->output();
  EXPECT_EQ(unknown->value("error", ""), "unknown operation") << unknown->dump();
  const auto stat = setup.request(fs_request("stat", {{"path", "~"}}));
  ASSERT_TRUE(stat) << setup.agent->output();
  EXPECT_EQ(stat->value("ok", false), true) << stat->dump();

  const auto gate = setup.home.path() / "gate";
  auto slow = fs_request("exec", {{"command", "while [ ! -e " + gate.string() + " ]; do sleep 0.05; done; echo done"}});
  ASSERT_TRUE(setup.mcp->send_text(slow.dump()));
  auto during = fs_request("unknown-thing");
  // Sent while the gated exec runs, even an unknown operation gets the busy answer rather than
  // "unknown operation".
  ASSERT_TRUE(setup.mcp->send_text(during.dump()));
  const auto busy = setup.mcp->wait_result(during["id"].get<std::string>());
  ASSERT_TRUE(busy) << setup.agent->output();
  EXPECT_EQ(busy->value("error", ""), "Kavro agent is already handling another operation") << busy->dump();
  setup.home.write("gate", "");
  const auto first = setup.mcp->wait_result(slow["id"].get<std::string>());
  ASSERT_TRUE(first) << setup.agent->output();
  EXPECT_EQ(first->value("ok", false), true) << first->dump();
}

TEST(GatewaySession, InterruptClosesWithoutCodeDropsRunningResultAndRemovesFiles) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.account && setup.mcp) << setup.agent->output();
  ASSERT_TRUE(setup.account->send_text("ready"));
  ASSERT_TRUE(setup.mcp->send_text("ready"));
  ASSERT_TRUE(wait_for_file(status_file(setup, Channel::account)));
  ASSERT_TRUE(wait_for_file(status_file(setup, Channel::mcp)));
  auto slow = fs_request("exec", {{"command", "sleep 1; echo late"}});
  ASSERT_TRUE(setup.mcp->send_text(slow.dump()));

  // The interrupt comes while the exec is still sleeping, so its result is never sent.
  setup.agent->interrupt();
  const auto status = setup.agent->wait_exit();
  ASSERT_TRUE(status) << setup.agent->output();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << setup.agent->output();
  for (const auto& connection : {setup.account, setup.mcp}) {
    const auto closed = connection->wait_closed();
    ASSERT_TRUE(closed);
    // Each connection gets a close frame that carries no status code.
    EXPECT_TRUE(closed->close_frame);
    EXPECT_FALSE(closed->code.has_value());
  }
  // A zero wait only checks results already received, and the dropped exec result must not be
  // among them.
  EXPECT_FALSE(setup.mcp->wait_result(slow["id"].get<std::string>(), std::chrono::milliseconds(0)));
  EXPECT_FALSE(fs::exists(status_file(setup, Channel::account)));
  EXPECT_FALSE(fs::exists(status_file(setup, Channel::mcp)));
}

TEST(GatewaySession, TerminationEndsAtOnceAndLeavesTheStatusFile) {
  ConnectedAgent setup;
  ASSERT_TRUE(setup.account) << setup.agent->output();
  ASSERT_TRUE(setup.account->send_text("ready"));
  ASSERT_TRUE(wait_for_file(status_file(setup, Channel::account)));
  // On SIGTERM the agent dies by the signal, with no cleanup, so the status file written above
  // stays.
  setup.agent->terminate();
  const auto status = setup.agent->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_TRUE(fs::exists(status_file(setup, Channel::account)));
}

TEST(GatewaySession, CredentialWithControlCharacterNeverReachesTheNetwork) {
  testing_support::TempHome home;
  testing_support::TestGateway gateway;
  Environment environment = testing_support::agent_environment(home, gateway);
  environment.erase("KAVRO_DEVICE_TOKEN_FILE");
  // A control character inside an otherwise plain token must stop the agent before any connection
  // attempt.
  environment["KAVRO_DEVICE_TOKEN"] = std::string(32, 'k') + "\x01" + "k";
  AgentProcess agent(environment);
  ASSERT_TRUE(agent.wait_stderr("Kavro account connection unavailable; retrying.", 2)) << agent.output();
  ASSERT_TRUE(agent.wait_stderr("Kavro mcp connection unavailable; retrying.", 2)) << agent.output();
  // Zero waits check that no handshake had already reached the gateway on either path.
  EXPECT_FALSE(gateway.next_handshake(kAccountPath, std::chrono::milliseconds(0)));
  EXPECT_FALSE(gateway.next_handshake(kMcpPath, std::chrono::milliseconds(0)));
}

}  // namespace gateway_session_test
