// What a person or an MCP client starts on one instance and continues on another, all on one
// PostgreSQL database: an OAuth authorization (started, answered and exchanged on different
// instances, its answer good once in all) and an MCP session of the handshake revisions
// (opened on one instance, used and ended on another).
#include "store/secrets.hpp"
#include "support/service_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temporary_postgres.hpp"

#include <gtest/gtest.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <map>
#include <memory>
#include <regex>
#include <string>

namespace service_test {
namespace shared_sessions_test {

// Every instance hands out the one origin the balancer would be reached by.
const std::string kOrigin = "http://kavro.test";
// Loopback callback registered for the client and sent again in the authorize and token requests;
// the test only reads the code, state and iss out of the redirect's Location header and never
// connects to this address.
const std::string kRedirect = "http://127.0.0.1:9/callback";
// PKCE verifier of 50 characters, within the 43 to 128 that PKCE allows; the authorize request
// carries only its challenge, and the exchange on C sends the verifier itself, which has to match
// the challenge stored when A started the request.
const std::string kVerifier = "a-verifier-that-is-long-enough-for-pkce-0123456789";

// Builds a form-encoded string by appending each field to the query of a throw-away URL, so
// Boost.URL does the percent-encoding; fields come out in std::map order, sorted by name, e.g.
// {{"b","2"},{"a","1"}} gives "a=1&b=2".
std::string form(const std::map<std::string, std::string>& fields) {
  // "x:" is a URI with a scheme and nothing else, so the query built below is the only part that
  // is read back.
  boost::urls::url url("x:");
  for (const auto& [name, value] : fields) url.params().append({name, value});
  // The encoded query has no leading "?", so it can follow "?" in a target or serve as a request
  // body.
  return std::string(url.encoded_query());
}

// S256 challenge for the authorize request: base64url of the SHA-256 digest of the verifier,
// paired with code_challenge_method "S256".
std::string challenge(const std::string& verifier) {
  const auto digest = secrets::sha256(verifier);
  return secrets::base64url(digest.data(), digest.size());
}

// Decoded value of the first parameter called name in a redirect location; an unparsable location
// and a missing parameter both give an empty string, which the callers' emptiness checks then
// report.
std::string query_value(const std::string& location, const std::string& name) {
  const auto url = boost::urls::parse_uri_reference(location);
  if (!url) return {};
  const auto found = url->params().find(name);
  return found == url->params().end() ? std::string() : std::string((*found).value);
}

// Text of capture group 1 of the first match, or an empty string when nothing matches; every
// pattern passed in holds exactly one group.
std::string first_match(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

HttpReply post_form(unsigned short port, const std::string& target, const std::map<std::string, std::string>& fields,
                    Headers headers = {}) {
  // Set after the caller's headers are copied in, so it overrides any content-type they carry; the
  // caller's map, e.g. the session cookie, is taken by value and left unchanged.
  headers["content-type"] = "application/x-www-form-urlencoded";
  return send_request(port, "POST", target, form(fields), headers);
}

HttpReply mcp(unsigned short port, const std::string& authorization, const json& body, Headers headers = {}) {
  // Authorization and accept override any caller value; the accept lists both JSON and an event
  // stream, the two reply forms an MCP client over HTTP takes.
  headers["authorization"] = authorization;
  headers["accept"] = "application/json, text/event-stream";
  return post_json(port, "/mcp", body, headers);
}

// Three service processes on one freshly created database, all announcing the same public origin,
// so any state written through one instance can be read through the others.
class SharedSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable PostgreSQL the test is skipped before any process starts.
    if (const auto why = TemporaryPostgres::unavailable(); !why.empty()) GTEST_SKIP() << why;
    cluster_ = std::make_unique<TemporaryPostgres>();
    const auto uri = cluster_->create_database("kavro");
    for (auto& instance : instances_) {
      // The same database and origin for each, so the issuer and resource the OAuth checks compare
      // agree whichever instance answers.
      instance = std::make_unique<ServiceProcess>(std::vector<std::string>{"--database", uri, "--public-origin", kOrigin});
    }
    // Port 0 means the process did not come up; its log is shown. Checked only after all three
    // were started.
    for (auto& instance : instances_) ASSERT_NE(instance->port(), 0) << instance->log();
  }
  unsigned short port(int instance) { return instances_[instance]->port(); }

  std::unique_ptr<TemporaryPostgres> cluster_;
  std::unique_ptr<ServiceProcess> instances_[3];
};

TEST_F(SharedSessions, AnAuthorizationStartedOnOneInstanceIsAnsweredOnAnotherAndItsTokenServesOnAThird) {
  const int a = 0, b = 1, c = 2;
  // A public client with token_endpoint_auth_method "none", so the exchange later proves itself
  // with client_id and the PKCE verifier and sends no secret.
  const auto registered = post_json(port(a), "/oauth/register",
                                    json{{"client_name", "Cluster Client"},
                                         {"redirect_uris", {kRedirect}},
                                         {"token_endpoint_auth_method", "none"}});
  ASSERT_EQ(registered.status, 201) << registered.describe();
  const auto client_id = registered.json_body().value("client_id", "");

  // The authorization starts on A; state "st-1" must come back unchanged, and the resource names
  // the MCP endpoint under the shared origin.
  const auto started = send_request(port(a), "GET",
                                    "/oauth/authorize?" + form({{"response_type", "code"},
                                                                {"client_id", client_id},
                                                                {"redirect_uri", kRedirect},
                                                                {"code_challenge", challenge(kVerifier)},
                                                                {"code_challenge_method", "S256"},
                                                                {"state", "st-1"},
                                                                {"scope", "files:read"},
                                                                {"resource", kOrigin + "/mcp"}}));
  // The pending request's id, scraped from A's reply, is the only handle B and C get on it, so it
  // has to be found in the shared database.
  const auto request_id = first_match(started.body, "request=([A-Za-z0-9_-]+)");
  ASSERT_FALSE(request_id.empty()) << started.describe();

  // Not signed in yet: the consent page on B asks to sign in and remembers the request; a
  // sign-in on C returns to it.
  const auto unsigned_page = send_request(port(b), "GET", "/oauth/consent?request=" + request_id);
  // The return cookie set by B must hold this request's id, so a later sign-in knows where to go
  // back to.
  const auto reminder = unsigned_page.header("set-cookie");
  ASSERT_NE(reminder.find("kavro_return=" + request_id), std::string::npos) << unsigned_page.describe();
  // A fresh sign-in link minted on C with C's own admin authorization.
  const auto fresh_link = post_json(port(c), "/api/admin/signin-link", json::object(),
                                    {{"authorization", instances_[c]->admin_authorization()}});
  // Only the name=value part before the first ';' is sent back, as a browser would; C must then
  // send the user on to the consent page of the request B remembered.
  const auto resumed = send_request(port(c), "GET", fresh_link.json_body().value("path", ""), "",
                                    {{"cookie", reminder.substr(0, reminder.find(';'))}});
  EXPECT_NE(resumed.body.find("/oauth/consent?request=" + request_id), std::string::npos) << resumed.describe();
  // A's own sign-in link, used on B.
  const auto link = first_match(instances_[a]->output(), R"((/account/signin\?token=[A-Za-z0-9_-]+))");
  ASSERT_FALSE(link.empty()) << instances_[a]->output();
  const auto signed_in = send_request(port(b), "GET", link);
  const auto session_cookie = signed_in.header("set-cookie");
  ASSERT_NE(session_cookie.find("kavro_session="), std::string::npos) << signed_in.describe();
  const Headers session{{"cookie", session_cookie.substr(0, session_cookie.find(';'))}};

  // The consent page shown by A, answered on B; the answer is good once, on any instance.
  const auto page = send_request(port(a), "GET", "/oauth/consent?request=" + request_id, "", session);
  // The CSRF token comes from the form A rendered and is posted to B below, where it must be
  // accepted.
  const auto csrf = first_match(page.body, "name=\"csrf\" value=\"([^\"]+)\"");
  ASSERT_FALSE(csrf.empty()) << page.describe();
  EXPECT_NE(page.body.find("Cluster Client"), std::string::npos);
  // Kept whole so the very same answer can be replayed on A and B afterwards.
  const std::map<std::string, std::string> answer{{"request", request_id}, {"csrf", csrf}, {"decision", "allow"}};
  const auto allowed = post_form(port(b), "/oauth/consent", answer, session);
  // 303 sends the browser to the client's redirect URI, carrying code, state and iss.
  ASSERT_EQ(allowed.status, 303) << allowed.describe();
  const auto location = allowed.header("location");
  EXPECT_EQ(query_value(location, "state"), "st-1");
  // iss must equal the shared origin, whichever instance issued the code.
  EXPECT_EQ(query_value(location, "iss"), kOrigin);
  const auto code = query_value(location, "code");
  ASSERT_FALSE(code.empty()) << location;
  // After B accepted the answer, re-posting it and reopening the consent page both give 400 on A
  // and B alike, so the request is used up on every instance.
  for (int instance : {a, b}) {
    const auto again = post_form(port(instance), "/oauth/consent", answer, session);
    EXPECT_EQ(again.status, 400) << instance << ": " << again.describe();
    EXPECT_EQ(send_request(port(instance), "GET", "/oauth/consent?request=" + request_id, "", session).status, 400);
  }

  // The code exchanged on C; its token serves an MCP call on A.
  const std::map<std::string, std::string> exchange{{"grant_type", "authorization_code"},
                                                    {"code", code},
                                                    {"client_id", client_id},
                                                    {"code_verifier", kVerifier},
                                                    {"redirect_uri", kRedirect}};
  // Exchanged on C with no session cookie; only client_id, verifier and redirect URI vouch for the
  // code.
  const auto tokens = post_form(port(c), "/oauth/token", exchange);
  ASSERT_EQ(tokens.status, 200) << tokens.describe();
  // A missing access_token leaves just "Bearer ", which the MCP calls below would reject.
  const auto bearer = "Bearer " + tokens.json_body().value("access_token", "");
  const auto opened = mcp(port(a), bearer,
                          {{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "initialize"},
                           {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                       {"clientInfo", {{"name", "cluster-test"}, {"version", "1"}}}}}});
  ASSERT_EQ(opened.status, 200) << opened.describe();
  // The session id returned by A's initialize and the negotiated revision are sent back as
  // headers; a tool call must then succeed without isError.
  const auto listed = mcp(port(a), bearer,
                          {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                           {"params", {{"name", "list_devices"}, {"arguments", json::object()}}}},
                          {{"mcp-session-id", opened.header("mcp-session-id")}, {"mcp-protocol-version", "2025-06-18"}});
  ASSERT_EQ(listed.status, 200) << listed.describe();
  const auto result = listed.json_body()["result"];
  EXPECT_TRUE(result.contains("content")) << listed.describe();
  EXPECT_FALSE(result.value("isError", false)) << listed.describe();

  // A second use of the code, on another instance, means it leaked: the grant ends everywhere.
  EXPECT_EQ(post_form(port(a), "/oauth/token", exchange).status, 400);
  EXPECT_EQ(mcp(port(b), bearer, {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "initialize"},
                                  {"params", {{"protocolVersion", "2025-06-18"}}}})
                .status,
            401);
}

TEST_F(SharedSessions, AnMcpSessionOpenedOnOneInstanceServesOnAnotherUntilDeletedThere) {
  const int a = 0, b = 1;
  // A personal access token minted on A with A's admin authorization.
  const auto made = post_json(port(a), "/api/account/tokens", {{"name", "cluster"}, {"scopes", "files:read"}},
                              {{"authorization", instances_[a]->admin_authorization()}});
  ASSERT_EQ(made.status, 200) << made.describe();
  const auto bearer = "Bearer " + made.json_body().value("token", "");
  const auto opened = mcp(port(a), bearer,
                          {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                           {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                       {"clientInfo", {{"name", "cluster-test"}, {"version", "1"}}}}}});
  ASSERT_EQ(opened.status, 200) << opened.describe();
  const Headers in_session{{"mcp-session-id", opened.header("mcp-session-id")},
                           {"mcp-protocol-version", "2025-06-18"}};
  // An empty session id would make every later check pass or fail for the wrong reason, so it is
  // stopped here.
  ASSERT_FALSE(in_session.at("mcp-session-id").empty()) << opened.describe();

  // On B, a notification, with no id, is accepted with 202 and nothing to answer, under the
  // session A opened.
  const auto notified = mcp(port(b), bearer, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, in_session);
  EXPECT_EQ(notified.status, 202) << notified.describe();
  // tools/list on B must answer within A's session and name at least one tool.
  const auto listed = mcp(port(b), bearer, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, in_session);
  ASSERT_EQ(listed.status, 200) << listed.describe();
  EXPECT_FALSE(listed.json_body()["result"]["tools"].empty()) << listed.describe();

  // Another token does not see the session.
  const auto other = post_json(port(a), "/api/account/tokens", {{"name", "other"}, {"scopes", "files:read"}},
                               {{"authorization", instances_[a]->admin_authorization()}});
  // A second token with the same scopes still gets 404 for this session id, the same answer as for
  // a session that does not exist.
  const auto stranger = mcp(port(b), "Bearer " + other.json_body().value("token", ""),
                            {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}}, in_session);
  EXPECT_EQ(stranger.status, 404) << stranger.describe();

  // A copy of the session headers plus the bearer, since a DELETE goes through send_request, not
  // mcp.
  Headers deleting = in_session;
  deleting["authorization"] = bearer;
  // Ended on B, the instance that did not open it.
  EXPECT_EQ(send_request(port(b), "DELETE", "/mcp", "", deleting).status, 200);
  // After the delete, a ping in that session gets 404 on A and on B.
  for (int instance : {a, b}) {
    const auto after = mcp(port(instance), bearer, {{"jsonrpc", "2.0"}, {"id", 4}, {"method", "ping"}}, in_session);
    EXPECT_EQ(after.status, 404) << instance << ": " << after.describe();
  }
  // Deleting it again on A finds nothing and gives 404.
  EXPECT_EQ(send_request(port(a), "DELETE", "/mcp", "", deleting).status, 404);
}

}  // namespace shared_sessions_test
}  // namespace service_test
