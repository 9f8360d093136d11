// The MCP endpoint over raw HTTP where clients differ: CORS for browser pages, the handshake
// revisions and their sessions, and what tools/list tells a model.
#include "mcp/sessions.hpp"
#include "mcp/tools.hpp"
#include "store/scopes.hpp"
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <kavro/operations.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace mcp_endpoint_test {

using namespace service_test;

// The one origin the fixture's service allows; each CORS test expects it echoed back in
// access-control-allow-origin and any other origin refused.
constexpr const char* kAllowedOrigin = "https://app.example.test";

// Every test gets a service that allows only kAllowedOrigin, plus a token with all three scopes
// created through the admin account; the helpers then post JSON-RPC to /mcp under that token.
class McpEndpoint : public ::testing::Test {
 protected:
  McpEndpoint()
      : service_(
            [](service::Config& config, const std::filesystem::path&) { config.allowed_origins = {kAllowedOrigin}; }) {
    // If creating the token fails, the EXPECT records it and token_ stays empty, because value()
    // falls back to ""; every later authenticated request would then be refused.
    const auto created =
        post_json(service_.port(), "/api/account/tokens",
                  {{"name", "endpoint test"}, {"scopes", "files:read files:write shell"}}, service_.admin());
    EXPECT_EQ(created.status, 200) << created.describe();
    token_ = created.json_body().value("token", "");
  }

  // Takes the extra headers by value, adds authorization and content-type to that copy, and
  // returns it. Any authorization or content-type the caller passed is overwritten.
  Headers bearer(Headers more = {}) const {
    more["authorization"] = "Bearer " + token_;
    more["content-type"] = "application/json";
    return more;
  }

  HttpReply rpc(const json& body, const Headers& headers) { return post_json(service_.port(), "/mcp", body, headers); }

  // Asks for the given protocol revision with empty capabilities. The reply's mcp-session-id
  // header names the session this call opens, and the tests below use that session.
  HttpReply initialize(const std::string& version) {
    return rpc({{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "initialize"},
                {"params",
                 {{"protocolVersion", version},
                  {"capabilities", json::object()},
                  {"clientInfo", {{"name", "raw"}, {"version", "1"}}}}}},
               bearer());
  }

  // A request in a session, with the protocol version header given (none when empty).
  HttpReply in_session(const std::string& session, const std::string& method, const std::string& header_version = "") {
    // The session id header goes on every call, so each request here is checked against the
    // session the fixture opened, never a new one.
    Headers headers = bearer({{"mcp-session-id", session}});
    if (!header_version.empty()) headers["mcp-protocol-version"] = header_version;
    // The id is fixed at 2 and params are empty, which is all tools/list and ping need.
    return rpc({{"jsonrpc", "2.0"}, {"id", 2}, {"method", method}, {"params", json::object()}}, headers);
  }

  // The in-process service under test; its port, clock and admin headers are reached through it.
  RunningService service_;
  std::string token_;
};

// The check uses find, so each name only has to appear somewhere in the allow-headers value, and
// with exactly the capitalization written here.
TEST_F(McpEndpoint, PreflightFromAnAllowedOriginNamesTheMethodsAndHeadersClientsSend) {
  const auto reply = send_request(service_.port(), "OPTIONS", "/mcp", "",
                                  {{"origin", kAllowedOrigin},
                                   {"access-control-request-method", "POST"},
                                   {"access-control-request-headers", "authorization, content-type, mcp-session-id"}});
  EXPECT_EQ(reply.status, 204) << reply.describe();
  EXPECT_EQ(reply.header("access-control-allow-origin"), kAllowedOrigin);
  // Only POST and DELETE are named for /mcp.
  EXPECT_EQ(reply.header("access-control-allow-methods"), "POST, DELETE");
  const auto allowed = reply.header("access-control-allow-headers");
  for (const auto* name : {"Authorization", "Content-Type", "Accept", "Mcp-Session-Id", "MCP-Protocol-Version",
                           "Mcp-Method", "Mcp-Name", "Last-Event-ID"}) {
    EXPECT_NE(allowed.find(name), std::string::npos) << name << " missing from: " << allowed;
  }
}

TEST_F(McpEndpoint, AnswersToAnAllowedOriginCarryCorsHeadersAndAForeignOriginIsRefused) {
  struct Case {
    const char* name;
    std::string method;
    Headers headers;
    int status;
    bool cors;
  };
  // The 401 case carries CORS headers, so a page on the allowed origin can read why it was
  // refused. A foreign origin gets 403 and no allow-origin, for a POST and for a preflight alike.
  // A request with no Origin is answered normally but gets no CORS headers.
  const std::vector<Case> cases{
      {"allowed origin, answered", "POST", bearer({{"origin", kAllowedOrigin}}), 200, true},
      {"allowed origin, no token: 401 it can read",
       "POST",
       {{"origin", kAllowedOrigin}, {"content-type", "application/json"}},
       401,
       true},
      {"foreign origin, refused", "POST", bearer({{"origin", "https://evil.example"}}), 403, false},
      {"foreign origin's preflight, refused",
       "OPTIONS",
       {{"origin", "https://evil.example"}, {"access-control-request-method", "POST"}},
       403,
       false},
      {"no origin: no CORS headers", "POST", bearer(), 200, false},
  };
  // One initialize body is shared by every POST case; the OPTIONS case sends an empty body.
  const auto body = json{{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "initialize"},
                         {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}}}}
                        .dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = send_request(service_.port(), c.method, "/mcp", c.method == "POST" ? body : "", c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.describe();
    EXPECT_EQ(reply.header("access-control-allow-origin"), c.cors ? kAllowedOrigin : "");
    if (c.cors) {
      // Exposing these two headers lets a page's script read the session id and the 401 challenge,
      // which the browser would otherwise hide.
      EXPECT_EQ(reply.header("access-control-expose-headers"), "Mcp-Session-Id, WWW-Authenticate");
    }
  }
}

// Refusals sent from the header alone, before the endpoint sees the request: a page on an
// allowed origin must be able to read them, or it sees only a network error.
TEST_F(McpEndpoint, EarlyRefusalsToAnAllowedOriginCarryCorsHeaders) {
  struct Case {
    const char* name;
    std::string origin;
    std::string content_type;
    int status;
  };
  // The 413 case announces 100000000 bytes and sends none of them. The two 415 cases send a
  // two-byte body "{}" labelled text/plain, one with an Origin and one without.
  const std::vector<Case> cases{
      {"body announced larger than the limit", kAllowedOrigin, "application/json", 413},
      {"body not JSON", kAllowedOrigin, "text/plain", 415},
      {"body not JSON, no origin: no CORS headers", "", "text/plain", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh io_context and connection for each case, because the request is written by hand
    // rather than through the helpers.
    boost::asio::io_context io;
    auto socket = open_connection(io, service_.port());
    // The header alone: a large announced body is refused before any of it is read.
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_.port()) +
                       "\r\nAuthorization: Bearer " + token_ + "\r\nContent-Type: " + c.content_type +
                       "\r\nContent-Length: " + (c.status == 413 ? "100000000" : "2") + "\r\n";
    if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
    // The blank line ends the header block. For 413 nothing follows it, so the answer can only
    // come from the header.
    const auto reply = send_raw(*socket, head + "\r\n" + (c.status == 413 ? "" : "{}"));
    EXPECT_EQ(reply.status, c.status) << reply.describe();
    // The expected allow-origin is whatever origin was sent, so the case without an Origin expects
    // an empty value.
    EXPECT_EQ(reply.header("access-control-allow-origin"), c.origin);
    EXPECT_EQ(reply.header("access-control-expose-headers"),
              c.origin.empty() ? "" : "Mcp-Session-Id, WWW-Authenticate");
  }
}

TEST_F(McpEndpoint, InitializeAgreesOnEveryHandshakeRevisionAndOffersTheNewestForOthers) {
  // Each pair is (asked, agreed). The four supported revisions are echoed back; 2024-10-07 is not
  // supported and is answered with 2025-11-25.
  const std::vector<std::pair<std::string, std::string>> cases{{"2025-11-25", "2025-11-25"},
                                                               {"2025-06-18", "2025-06-18"},
                                                               {"2025-03-26", "2025-03-26"},
                                                               {"2024-11-05", "2024-11-05"},
                                                               {"2024-10-07", "2025-11-25"}};
  for (const auto& [asked, agreed] : cases) {
    SCOPED_TRACE(asked);
    const auto reply = initialize(asked);
    ASSERT_EQ(reply.status, 200) << reply.describe();
    const auto result = reply.json_body()["result"];
    EXPECT_EQ(result["protocolVersion"], agreed);
    // The whole object is compared, so any extra capability fails the test for every revision.
    EXPECT_EQ(result["capabilities"], json::parse(R"({"tools":{"listChanged":false}})"));
  }
}

TEST_F(McpEndpoint, ASessionTakesAnySupportedVersionHeaderAndAnswersInItsOwn) {
  // A session opened at the oldest revision should still accept a version header naming a newer
  // revision.
  const auto opened = initialize("2024-11-05");
  const auto session = opened.header("mcp-session-id");
  ASSERT_FALSE(session.empty()) << opened.describe();
  for (const auto* header : {"", "2024-11-05", "2025-03-26", "2025-11-25"}) {
    SCOPED_TRACE(header);
    const auto reply = in_session(session, "tools/list", header);
    EXPECT_EQ(reply.status, 200) << reply.describe();
    EXPECT_TRUE(reply.json_body()["result"]["tools"].is_array()) << reply.describe();
  }
  // The session's revision decides: before 2025-11-25 bad arguments are a JSON-RPC error.
  const auto bad = rpc({{"jsonrpc", "2.0"},
                        {"id", 3},
                        {"method", "tools/call"},
                        {"params", {{"name", "read_file"}, {"arguments", json::object()}}}},
                       bearer({{"mcp-session-id", session}, {"mcp-protocol-version", "2025-11-25"}}));
  // The header names 2025-11-25, yet the session opened at 2024-11-05, so the empty arguments come
  // back as the JSON-RPC invalid-params code, -32602.
  EXPECT_EQ(bad.json_body()["error"]["code"], -32602) << bad.describe();

  // A version outside the supported set is refused with status 400 even inside a valid session.
  const auto unknown = in_session(session, "tools/list", "1999-01-01");
  EXPECT_EQ(unknown.status, 400) << unknown.describe();
  EXPECT_EQ(unknown.json_body()["error"]["code"], -32022) << unknown.describe();
}

// Only the kept session was ever served a request. The forty others only receive the initialized
// notification, so once the per-grant cap is reached they are the ones that end, even though the
// kept session is the oldest by use.
TEST_F(McpEndpoint, ASessionInUseSurvivesFortyAbandonedOnesOnTheSameToken) {
  const auto kept = initialize("2025-06-18").header("mcp-session-id");
  ASSERT_EQ(in_session(kept, "tools/list").status, 200);
  for (int i = 0; i < 40; ++i) {
    // Each a second later, so that the session in use is the least recently used.
    service_.clock().advance(1);
    const auto abandoned = initialize("2025-06-18");
    ASSERT_EQ(abandoned.status, 200) << abandoned.describe();
    // A notification carries no id and is answered with 202. It counts as activity on that session
    // but does not make the session served.
    const auto initialized = rpc({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                                 bearer({{"mcp-session-id", abandoned.header("mcp-session-id")}}));
    ASSERT_EQ(initialized.status, 202) << initialized.describe();
  }
  const auto reply = in_session(kept, "ping");
  EXPECT_EQ(reply.status, 200) << reply.describe();
}

// A SQLite database of its own in a temporary folder, closed before the folder is removed.
struct ScratchFolder {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder; data() gives a writable
  // buffer. On failure it throws, so there is never a folder to remove.
  std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavro-sessions-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(pattern);
  }();
  // The error_code overload is used so the destructor cannot throw; a folder that cannot be
  // removed is left behind.
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};
// Members of the derived struct are destroyed before the base destructor runs, so the database
// closes before ScratchFolder removes its folder.
struct ScratchDatabase : ScratchFolder {
  service::Database database{folder / "kavro.db"};
};

TEST(McpSessions, AtTheCapUnservedSessionsEndFirstThenTheLeastRecentlyUsed) {
  service::ManualClock clock(1'800'000'000);
  ScratchDatabase scratch;
  // Sessions keeps its rows in the scratch database and reads time from the manual clock. This
  // test never advances the clock, so every order below comes from the sequence of calls alone.
  service::mcp::Sessions sessions(scratch.database, clock);
  std::vector<std::string> served;
  // The condition i + 1 < kMaxPerGrant opens one fewer than the cap, and each one is served
  // through use(). With a cap of 4, for example, three are served here, and the unserved one
  // opened next fills the table.
  for (std::size_t i = 0; i + 1 < service::mcp::Sessions::kMaxPerGrant; ++i) {
    served.push_back(sessions.open("grant", "2025-11-25"));
    ASSERT_TRUE(sessions.use(served.back(), "grant"));
  }
  const auto unserved = sessions.open("grant", "2025-11-25");
  // Used after every other one, yet never served: it goes first.
  ASSERT_TRUE(sessions.touch(unserved, "grant"));
  // This open goes over the cap. The unserved session ends even though served.front() was touched
  // less recently, and served.front() survives.
  sessions.open("grant", "2025-11-25");
  EXPECT_FALSE(sessions.touch(unserved, "grant"));
  EXPECT_TRUE(sessions.touch(served.front(), "grant"));

  // With no unserved session but the newest, the least recently used ends.
  ASSERT_TRUE(sessions.use(sessions.open("grant", "2025-11-25"), "grant"));
  // Serving served.front() again leaves served[1] as the least recently used session.
  ASSERT_TRUE(sessions.use(served.front(), "grant"));
  // The newest session is unserved but does not end. Instead served[1], the least recently used,
  // ends, and served.front() survives.
  sessions.open("grant", "2025-11-25");
  EXPECT_TRUE(sessions.touch(served.front(), "grant"));
  EXPECT_FALSE(sessions.touch(served[1], "grant"));
  // Another grant's sessions are not counted and not ended.
  const auto other = sessions.open("other", "2025-11-25");
  EXPECT_TRUE(sessions.touch(other, "other"));
  // A session id is valid only together with the grant that opened it.
  EXPECT_FALSE(sessions.touch(other, "grant"));
}

TEST(McpSessions, AnHourIdleEndsASessionAndOnlyItsGrantEndsItSooner) {
  service::ManualClock clock(1'800'000'000);
  ScratchDatabase scratch;
  service::mcp::Sessions sessions(scratch.database, clock);
  const auto kept = sessions.open("grant", "2025-06-18");
  const auto idle = sessions.open("grant", "2025-03-26");
  // A notification keeps a session alive as a request does.
  clock.advance(service::mcp::Sessions::kIdleSeconds - 1);
  ASSERT_TRUE(sessions.touch(kept, "grant"));
  // Now idle has been idle for exactly kIdleSeconds and has ended, so use() returns nullopt. kept
  // has been idle for one second, and use() returns the revision it opened with.
  clock.advance(1);
  EXPECT_EQ(sessions.use(idle, "grant"), std::nullopt);
  EXPECT_EQ(sessions.use(kept, "grant"), "2025-06-18");

  // Closing with the wrong grant fails and leaves the session open. The second close fails because
  // the session is already gone, and touch fails after it.
  EXPECT_FALSE(sessions.close(kept, "other"));
  EXPECT_TRUE(sessions.close(kept, "grant"));
  EXPECT_FALSE(sessions.close(kept, "grant"));
  EXPECT_FALSE(sessions.touch(kept, "grant"));
}

// JSON Schema members whose "type" is a list: portable clients want anyOf instead.
void collect_type_lists(const json& schema, const std::string& where, std::vector<std::string>& found) {
  // Walks every object member and every array element. A type list nested under properties, items
  // or anyOf is therefore found, and where records a slash path such as
  // "name/outputSchema/properties/x".
  if (schema.is_object()) {
    if (schema.contains("type") && schema["type"].is_array()) found.push_back(where);
    for (const auto& [key, value] : schema.items()) collect_type_lists(value, where + "/" + key, found);
  } else if (schema.is_array()) {
    for (std::size_t i = 0; i < schema.size(); ++i)
      collect_type_lists(schema[i], where + "/" + std::to_string(i), found);
  }
}

TEST(McpTools, SchemasWriteNullableMembersAsAnyOf) {
  std::vector<std::string> type_lists;
  // describe() builds the JSON for each tool. Every one is walked, with the tool's name as the
  // root of each reported path.
  for (const auto& tool : service::mcp::tools()) {
    const auto described = service::mcp::describe(tool);
    collect_type_lists(described, std::string(tool.name), type_lists);
  }
  EXPECT_TRUE(type_lists.empty()) << "type lists at: " << json(type_lists).dump();
  const auto* devices = service::mcp::find_tool("list_devices");
  ASSERT_NE(devices, nullptr);
  // lastSeen is the nullable member checked by name: an integer or null, written as anyOf rather
  // than as a type list.
  EXPECT_EQ(
      service::mcp::describe(*devices)["outputSchema"]["properties"]["devices"]["items"]["properties"]["lastSeen"],
      json::parse(R"({"anyOf":[{"type":"integer"},{"type":"null"}]})"));
}

TEST(McpTools, EveryToolThatTakesAPathSaysWhichPathsItTakes) {
  // The phrase must appear word for word in the description of any tool that has a path,
  // destination or cwd argument.
  constexpr std::string_view kPathForm = "a path beginning with `~` or `/`";
  int path_tools = 0;
  for (const auto& tool : service::mcp::tools()) {
    const bool takes_path = std::any_of(tool.arguments.begin(), tool.arguments.end(), [](const auto& argument) {
      return argument.member == "path" || argument.member == "destination" || argument.member == "cwd";
    });
    if (!takes_path) continue;
    ++path_tools;
    EXPECT_NE(tool.description.find(kPathForm), std::string_view::npos) << tool.name << ": " << tool.description;
  }
  // The exact count means that adding or removing a tool that takes a path requires changing this
  // number.
  EXPECT_EQ(path_tools, 10);
}

// The agent's handlers follow the same table (checked where they are listed), so a tool that
// drifted from it would send requests the agent refuses.
TEST(McpTools, EachDeviceOperationHasOneToolWithItsArgumentsAndScope) {
  // For each device operation, exactly one tool must name it. That tool must have the same number
  // of arguments, each one known to the operation with the same required flag, and the scope that
  // scope_for gives for the operation's access.
  for (const auto& operation : kavro::operations) {
    SCOPED_TRACE(std::string(operation.name));
    const auto& tools = service::mcp::tools();
    const auto count = std::count_if(tools.begin(), tools.end(), [&](const auto& t) { return t.operation == operation.name; });
    ASSERT_EQ(count, 1);
    // Dereferencing is safe here because the assert above proved that exactly one tool matches.
    const auto& tool = *std::find_if(tools.begin(), tools.end(), [&](const auto& t) { return t.operation == operation.name; });
    // Equal counts, together with every tool argument being found in the operation, mean the two
    // lists hold the same names, as long as a tool never lists one name twice.
    EXPECT_EQ(tool.arguments.size(), operation.argument_count());
    for (const auto& argument : tool.arguments) {
      const auto* expected = kavro::find_argument(operation, argument.member);
      ASSERT_NE(expected, nullptr) << argument.member;
      EXPECT_EQ(argument.required, expected->required) << argument.member;
    }
    EXPECT_EQ(tool.scope, service::scope_for(operation.access));
  }
  // The reverse check: a tool that names an operation must name a known one. Tools with no
  // operation are not tied to the device table and are skipped.
  for (const auto& tool : service::mcp::tools()) {
    if (!tool.operation.empty()) {
      EXPECT_NE(kavro::find_operation(tool.operation), nullptr) << tool.name;
    }
  }
}

}  // namespace mcp_endpoint_test
