// Requests a hostile caller sends on purpose: each gets an answer, none takes the service (or
// its devices' channels) down, and the next ordinary call is served as before.
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <string>

namespace service_test {
namespace hostile_requests_test {

// The protocol revision every call sends, both in the mcp-protocol-version header and in the
// params' _meta.
constexpr const char* kModern = "2026-07-28";

// Depth n gives n openers then n closers, e.g. 3 gives "[[[]]]".
std::string arrays_deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; on failure it returns "", so later calls fail visibly.
std::string make_token(RunningService& svc) {
  const auto reply = post_json(svc.port(), "/api/account/tokens",
                               {{"name", "probe"}, {"scopes", "files:read files:write shell"}}, svc.admin());
  EXPECT_EQ(reply.status, 200) << reply.describe();
  return reply.json_body().value("token", "");
}

// A request of the stateless revision, with the headers it needs; `extra` adds or replaces some.
HttpReply mcp_call(RunningService& svc, const std::string& token, const std::string& method, json params,
                   const Headers& extra = {}) {
  // Overwrites any _meta the caller put in params.
  params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", kModern},
                     {"io.modelcontextprotocol/clientCapabilities", json::object()}};
  Headers headers{{"authorization", "Bearer " + token}, {"mcp-protocol-version", kModern}, {"mcp-method", method}};
  // For tools/call the mcp-name header is copied from params.name, so the two agree unless extra
  // replaces it, which is how the base64 test sends a mismatched header.
  if (method == "tools/call") headers["mcp-name"] = params.value("name", "");
  for (const auto& [name, value] : extra) headers[name] = value;
  // Every call uses the fixed JSON-RPC id 7.
  return post_json(svc.port(), "/mcp", {{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}},
                   headers);
}

// A device that answers the next operation request with `members` (beside type and id).
void answer_next(DeviceClient& device, json members) {
  // Tolerates a non-JSON request by answering with an empty id rather than throwing.
  const auto request = json::parse(device.read(), nullptr, false);
  members["type"] = "fs_result";
  members["id"] = request.is_object() ? request.value("id", "") : "";
  device.send(members.dump());
}

class HostileRequests : public ::testing::Test {
 protected:
  // Consumes both greetings, so any later read on mcp sees only operation requests.
  void SetUp() override {
    ASSERT_EQ(mcp->read(), "ready");
    ASSERT_EQ(account->read(), "ready");
  }
  // An ordinary tools/call that the scripted device answers; the service and the device's
  // channel are still there.
  void expect_ordinary_call_served() {
    // The tool call blocks until the device answers, so it runs on another thread while
    // answer_next plays the device here.
    auto reply = std::async(std::launch::async,
                            [&] { return mcp_call(svc, token, "tools/call", {{"name", "get_file_info"},
                                                                             {"arguments", {{"path", "~/a"}}}}); });
    answer_next(*mcp, {{"ok", true}, {"data", {{"path", "/home/u/a"}, {"file", true}}}});
    const auto answer = reply.get();
    EXPECT_EQ(answer.status, 200) << answer.describe();
    // The call must succeed as a tool, not merely as HTTP: no isError, and with structured
    // content.
    EXPECT_FALSE(answer.json_body()["result"].value("isError", false)) << answer.describe();
    EXPECT_TRUE(answer.json_body()["result"].contains("structuredContent")) << answer.describe();
  }

  // Members initialise in declaration order: service, pairing, token, then the two channels that
  // SetUp greets.
  RunningService svc;
  PairedDevice mac = svc.pair("Mac");
  std::string token = make_token(svc);
  std::unique_ptr<DeviceClient> account = std::make_unique<DeviceClient>(svc.port(), kAccountPath, mac.credential);
  std::unique_ptr<DeviceClient> mcp = std::make_unique<DeviceClient>(svc.port(), kMcpPath, mac.credential);
};

// --- Nesting in /mcp bodies -------------------------------------------------------------------

TEST_F(HostileRequests, McpBodiesNestedTooDeepAre400AndTheServiceGoesOn) {
  // 33 is one beyond the limit and 500000 is far beyond it; each must be refused with the same
  // parse error.
  for (const std::size_t depth : {33u, 100u, 500000u}) {
    // The nesting sits in params, which a tools/list never reads.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"a":)" + arrays_deep(depth) + "}}";
    const auto reply = send_request(
        svc.port(), "POST", "/mcp", body,
        {{"authorization", "Bearer " + token}, {"content-type", "application/json"}, {"mcp-protocol-version", kModern},
         {"mcp-method", "tools/list"}});
    EXPECT_EQ(reply.status, 400) << "depth " << depth << ": " << reply.describe().substr(0, 300);
    const auto error = reply.json_body()["error"];
    // -32700 is JSON-RPC's parse-error code.
    EXPECT_EQ(error.value("code", 0), -32700) << "depth " << depth << ": " << reply.describe().substr(0, 300);
    EXPECT_EQ(error.value("message", ""), "Parse error: JSON nested deeper than 32 levels") << reply.describe();
  }
  // 30 arrays plus the outer object and params make 32 levels, exactly the limit.
  const std::string at_limit =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"a":)" + arrays_deep(30) + "}}";
  const auto shallow = send_request(svc.port(), "POST", "/mcp", at_limit,
                                    {{"authorization", "Bearer " + token}, {"content-type", "application/json"},
                                     {"mcp-protocol-version", kModern}, {"mcp-method", "tools/list"}});
  // Only checks that some answer came back; the tools/list outcome itself is not pinned here.
  EXPECT_NE(shallow.status, 0) << "nesting within the limit is read as usual";
  expect_ordinary_call_served();
}

// --- Every request ends in an answer ----------------------------------------------------------

TEST_F(HostileRequests, AProtocolVersionThatIsNotUtf8Is400) {
  // extra replaces the header set by mcp_call with a value that is not valid UTF-8.
  const auto reply = mcp_call(svc, token, "tools/list", json::object(), {{"mcp-protocol-version", "2025-\xff\xfe"}});
  EXPECT_EQ(reply.status, 400) << reply.describe();
  EXPECT_EQ(reply.json_body()["error"].value("code", 0), -32022) << reply.describe();
  expect_ordinary_call_served();
}

TEST_F(HostileRequests, AnMcpNameWithBadBase64IsAHeaderMismatch) {
  // Malformed base64 in the encoded-word form: padding only, excess padding, padding in the
  // middle, and characters outside the alphabet.
  for (const std::string name : {"=?base64?====?=", "=?base64?A===?=", "=?base64?AA=A?=", "=?base64?!!!!?="}) {
    const auto reply = mcp_call(svc, token, "tools/call", {{"name", "list_devices"}, {"arguments", json::object()}},
                                {{"mcp-name", name}});
    EXPECT_EQ(reply.status, 400) << name << ": " << reply.describe();
    // Each must fail with the header-mismatch code, not reach the tool.
    EXPECT_EQ(reply.json_body()["error"].value("code", 0), -32020) << name << ": " << reply.describe();
  }
  // The canonical form still names the tool.
  const auto encoded = mcp_call(svc, token, "tools/call", {{"name", "list_devices"}, {"arguments", json::object()}},
                                {{"mcp-name", "=?base64?bGlzdF9kZXZpY2Vz?="}});
  EXPECT_EQ(encoded.status, 200) << encoded.describe();
  expect_ordinary_call_served();
}

struct DeviceAnswerCase {
  const char* name;
  json members;
};

// Combines the HostileRequests fixture (service, greeted channels, token) with a parameter.
class DeviceAnswers : public HostileRequests, public ::testing::WithParamInterface<DeviceAnswerCase> {};

// Each member set has a field of the wrong JSON type. The failure belongs to the tool, so HTTP is
// 200 and the JSON-RPC result carries isError.
TEST_P(DeviceAnswers, OfTheWrongTypesAreAToolError) {
  auto reply = std::async(std::launch::async, [&] {
    return mcp_call(svc, token, "tools/call", {{"name", "read_file"}, {"arguments", {{"path", "~/a"}}}});
  });
  answer_next(*mcp, GetParam().members);
  const auto answer = reply.get();
  ASSERT_EQ(answer.status, 200) << answer.describe();
  const auto result = answer.json_body()["result"];
  EXPECT_TRUE(result.value("isError", false)) << answer.describe();
  EXPECT_NE(result.dump().find("not a valid fs_result"), std::string::npos) << answer.describe();
  expect_ordinary_call_served();
}

INSTANTIATE_TEST_SUITE_P(
    Members, DeviceAnswers,
    ::testing::Values(DeviceAnswerCase{"OkAsAString", {{"ok", "yes"}, {"data", {{"content", "x"}}}}},
                      DeviceAnswerCase{"OkAsANumber", {{"ok", 1}, {"data", {{"content", "x"}}}}},
                      DeviceAnswerCase{"DataNotAnObject", {{"ok", true}, {"data", "x"}}},
                      DeviceAnswerCase{"ErrorNotAString", {{"ok", false}, {"error", {{"x", 1}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The service's own fault, here its database losing a table under it, is a 500 (JSON-RPC
// -32603 on /mcp), never a request left without an answer.
TEST_F(HostileRequests, AFailureOfTheServicesOwnIsA500) {
  // Opens the service's own database file beside it; the 20 s busy time-out waits out any lock the
  // service holds instead of failing at once.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((svc.folder() / "data" / "kavro.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 20000);
  char* message = nullptr;
  // The devices table, which a tool call reads to pick its device (its record is written later,
  // off the request's path).
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE devices", nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_close(db);

  // -32603 is JSON-RPC's internal-error code.
  const auto answer =
      mcp_call(svc, token, "tools/call", {{"name", "get_file_info"}, {"arguments", {{"path", "~/a"}}}});
  EXPECT_EQ(answer.status, 500) << answer.describe();
  EXPECT_EQ(answer.json_body()["error"].value("code", 0), -32603) << answer.describe();

  // A plain REST route that needs the missing table also answers 500 rather than hanging.
  const auto activity =
      send_request(svc.port(), "GET", "/api/account/devices/" + mac.device_id + "/activity", "", svc.admin());
  EXPECT_EQ(activity.status, 500) << activity.describe();

  // The gateway channel does not depend on the lost table.
  mcp->send("heartbeat");
  EXPECT_EQ(mcp->read(), "pong") << "the device's channel stays open";
}

// --- Credentials before the body --------------------------------------------------------------

struct EarlyCase {
  const char* name;
  const char* target;
  Headers headers;
  int status;
};

class AuthorizeBeforeBody : public ::testing::TestWithParam<EarlyCase> {};

// A header announcing a large body, and no body: the answer must come from the header alone.
TEST_P(AuthorizeBeforeBody, RefusesFromTheHeaderAlone) {
  // Each case has its own service and a raw socket, since only a hand-built head can announce a
  // body it never sends.
  RunningService svc;
  boost::asio::io_context io;
  auto socket = open_connection(io, svc.port());
  // Announces 1000000 bytes and sends none, so a service that waited for the body before checking
  // would never answer.
  std::string head = std::string("POST ") + GetParam().target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(svc.port()) + "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n";
  for (const auto& [name, value] : GetParam().headers) head += name + ": " + value + "\r\n";
  // The blank line ends the head; no body follows.
  const auto reply = send_raw(*socket, head + "\r\n");
  EXPECT_EQ(reply.status, GetParam().status) << reply.describe();
}

// Token routes refuse with 401 before reading. Routes without credentials refuse the announced
// size with 413.
INSTANTIATE_TEST_SUITE_P(
    Routes, AuthorizeBeforeBody,
    ::testing::Values(EarlyCase{"McpWithoutToken", "/mcp", {}, 401},
                      EarlyCase{"McpWithAWrongToken", "/mcp", {{"Authorization", "Bearer kvr_pat_wrong"}}, 401},
                      EarlyCase{"OperationsWithoutSignIn", "/api/devices/x/fs", {}, 401},
                      EarlyCase{"OperationsWithAWrongToken", "/api/devices/x/fs", {{"Authorization", "Bearer x"}}, 401},
                      // Without a credential no route takes a large body.
                      EarlyCase{"PairingTooLarge", "/api/desktop/pair/start", {}, 413},
                      EarlyCase{"OAuthTooLarge", "/oauth/token", {}, 413}),
    [](const auto& info) { return std::string(info.param.name); });

// --- One form of the path ---------------------------------------------------------------------

struct PathCase {
  const char* name;
  std::string target;
  std::string content_type;
  std::size_t body_bytes;
  int status;
};

class PathForm : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathForm, LimitsAndDispatchAgree) {
  RunningService svc;
  const auto& c = GetParam();
  // The padding sets the body size; 12 KiB of it is refused with 413 on the plain pairing path.
  const json body{{"name", "Mac"}, {"os", "macos"}, {"pad", std::string(c.body_bytes, 'x')}};
  const auto reply = send_request(svc.port(), "POST", c.target, body.dump(), {{"content-type", c.content_type}});
  EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.describe();
}

// An escape of a letter, a digit or a slash, or an incomplete one, is 400 even where the plain
// path would give 415 or 413. Path form is therefore checked before content type and size. An
// escaped space gives 404, and escapes in the query leave the path as is.
INSTANTIATE_TEST_SUITE_P(
    Targets, PathForm,
    ::testing::Values(
        PathCase{"Plain", "/api/desktop/pair/start", "application/json", 10, 200},
        PathCase{"PlainAsText", "/api/desktop/pair/start", "text/plain", 10, 415},
        PathCase{"PlainTooLarge", "/api/desktop/pair/start", "application/json", 12 * 1024, 413},
        PathCase{"EncodedLetterAsText", "/api/desktop/pair/star%74", "text/plain", 10, 400},
        PathCase{"EncodedLetterTooLarge", "/api/desktop/pair/star%74", "text/plain", 12 * 1024, 400},
        PathCase{"EncodedLowerCaseHex", "/api/desktop/pair/%73tart", "application/json", 10, 400},
        PathCase{"EncodedSlash", "/api/desktop/pair%2Fstart", "application/json", 10, 400},
        PathCase{"EncodedDigit", "/api/desktop/pair/start%31", "application/json", 10, 400},
        PathCase{"EncodedMcp", "/mc%70", "application/json", 10, 400},
        PathCase{"BrokenEscape", "/api/desktop/pair/start%7", "application/json", 10, 400},
        // Other bytes may be encoded; they name no route.
        PathCase{"EncodedSpace", "/api/desktop/pair/start%20", "application/json", 10, 404},
        PathCase{"QueryIsNotPath", "/api/desktop/pair/start?x=%74", "application/json", 10, 200}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace hostile_requests_test
}  // namespace service_test
