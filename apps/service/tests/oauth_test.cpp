// The service as an OAuth authorization server for /mcp: discovery, registration, the consent
// step, the token endpoint's rules, revocation, and the refusals a stolen or mistaken request
// meets. The whole flow runs over real sockets against an in-process service.
#include "oauth/metadata_fetch.hpp"
#include "oauth/rules.hpp"
#include "http/origins.hpp"
#include "store/secrets.hpp"
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <regex>

namespace oauth_test {

using namespace service_test;

// A loopback redirect that register_client registers and every authorization sends. The tests only
// read the code from the Location header and never connect to it.
const std::string kRedirect = "http://127.0.0.1:9/callback";
// Its 50 characters fall within the 43 to 128 that PKCE allows for a verifier. The token endpoint
// receives this, and the authorization receives challenge(kVerifier).
const std::string kVerifier = "a-verifier-that-is-long-enough-for-pkce-0123456789";

std::string form(const std::map<std::string, std::string>& fields) {
  // Appending to the params of a bare "x:" URL lets Boost.URL do the percent-encoding. Fields come
  // out in the map's name order, and an empty map yields an empty string.
  boost::urls::url url("x:");
  for (const auto& [name, value] : fields) url.params().append({name, value});
  std::string text(url.encoded_query());
  return text;
}

std::string challenge(const std::string& verifier) {
  // The S256 form: base64url of the SHA-256 digest of the verifier.
  const auto digest = secrets::sha256(verifier);
  return secrets::base64url(digest.data(), digest.size());
}

std::map<std::string, std::string> query_of(const std::string& location) {
  std::map<std::string, std::string> out;
  // When parsing fails, or the location is empty, the result is an empty map, so a lookup of
  // "code" then yields an empty string. Values come back decoded, and a repeated key keeps its
  // last value.
  const auto url = boost::urls::parse_uri_reference(location);
  if (!url) return out;
  for (const auto& param : url->params()) out[param.key] = param.value;
  return out;
}

// A request from a chosen loopback address, so one test can be several peers.
HttpReply request_from(const std::string& source, unsigned short port, const std::string& method,
                       const std::string& target, const json& body = nullptr, Headers headers = {}) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  // Binding to the source address with port 0 before connecting makes the server see source as the
  // peer. The per-peer limits tested below depend on that.
  socket.bind({asio::ip::make_address(source), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // 11 is HTTP/1.1 in Beast's version numbering.
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.is_null()) {
    request.set(http::field::content_type, "application/json");
    request.body() = body.dump();
  }
  // These headers are set after content-type, so a caller's header with the same name replaces it.
  for (const auto& [name, value] : headers) request.set(name, value);
  // prepare_payload sets Content-Length to match the body, including zero when there is no body.
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  HttpReply reply;
  reply.status = response.result_int();
  reply.body = response.body();
  for (const auto& field : response) {
    std::string name(field.name_string());
    // Names are lowercased so that reply.header() lookups with lowercase names find them.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  return reply;
}

// The consent step's request id in an authorization's answer, empty when there is none.
std::string request_id_in(const HttpReply& reply) {
  std::smatch match;
  // Only the first request= in the body is taken, and only characters from the base64url alphabet
  // are captured.
  return std::regex_search(reply.body, match, std::regex("request=([A-Za-z0-9_-]+)")) ? match[1].str() : "";
}

// Each helper drives one step of the flow over HTTP against the fixture's service. The default
// constructor uses the default configuration, while OAuthPending passes an adjustment that sets
// its limits.
class OAuth : public ::testing::Test {
 public:
  OAuth() = default;
  explicit OAuth(const std::function<void(service::Config&, const std::filesystem::path&)>& adjust) : svc(adjust) {}

  RunningService svc;

  // The origin expected when no public origin is configured and the client addressed the listener
  // as 127.0.0.1.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(svc.port()); }

  HttpReply post_form(const std::string& target, const std::map<std::string, std::string>& fields,
                      Headers headers = {}) {
    headers["content-type"] = "application/x-www-form-urlencoded";
    return send_request(svc.port(), "POST", target, form(fields), headers);
  }

  std::string register_client(const std::string& redirect = kRedirect) {
    // token_endpoint_auth_method none registers a public client with no secret, so token and
    // revoke calls send only client_id. If registration fails, the function returns an empty id.
    const auto reply = post_json(
        svc.port(), "/oauth/register",
        json{{"client_name", "Test Client"}, {"redirect_uris", {redirect}}, {"token_endpoint_auth_method", "none"}});
    EXPECT_EQ(reply.status, 201) << reply.describe();
    return reply.json_body().value("client_id", "");
  }

  // The session cookie of a fresh sign-in.
  std::string sign_in() {
    const auto url = svc.service().signin_url();
    // Only the part from /account/signin onward is requested, which turns the sign-in URL into a
    // path on this port. The cookie's attributes after the first ';' are dropped, leaving
    // name=value.
    const auto reply = send_request(svc.port(), "GET", url.substr(url.find("/account/signin")));
    const auto set_cookie = reply.header("set-cookie");
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  std::map<std::string, std::string> authorize_params(const std::string& client_id) {
    // The default authorization: state st-1, scope "files:read shell", S256 PKCE, and this
    // service's /mcp as the resource. Refusal rows overwrite one entry to test one rule.
    return {{"response_type", "code"},         {"client_id", client_id},
            {"redirect_uri", kRedirect},       {"code_challenge", challenge(kVerifier)},
            {"code_challenge_method", "S256"}, {"state", "st-1"},
            {"scope", "files:read shell"},     {"resource", origin() + "/mcp"}};
  }

  HttpReply authorize(const std::map<std::string, std::string>& params) {
    return send_request(svc.port(), "GET", "/oauth/authorize?" + form(params));
  }

  // Walks the authorization to the user's answer; answers the redirect's Location.
  std::string decide(const std::map<std::string, std::string>& params, const std::string& decision) {
    // Each call signs in afresh, reads the consent form's csrf field, and posts the decision. When
    // a step fails, the failure is recorded and the function returns an empty location.
    const auto start = authorize(params);
    std::smatch match;
    if (!std::regex_search(start.body, match, std::regex("request=([A-Za-z0-9_-]+)"))) {
      ADD_FAILURE() << "no consent step: " << start.describe();
      return {};
    }
    const auto request_id = match[1].str();
    const auto cookie = sign_in();
    const auto page = send_request(svc.port(), "GET", "/oauth/consent?request=" + request_id, "", {{"cookie", cookie}});
    if (!std::regex_search(page.body, match, std::regex("name=\"csrf\" value=\"([^\"]+)\""))) {
      ADD_FAILURE() << "no consent form: " << page.describe();
      return {};
    }
    const auto answer =
        post_form("/oauth/consent", {{"request", request_id}, {"csrf", match[1].str()}, {"decision", decision}},
                  {{"cookie", cookie}});
    EXPECT_EQ(answer.status, 303) << answer.describe();
    return answer.header("location");
  }

  std::string approved_code(const std::string& client_id) {
    // Yields an empty code when any step fails, so the exchange that follows fails visibly.
    return query_of(decide(authorize_params(client_id), "allow"))["code"];
  }

  // The defaults are the right verifier and redirect, so a refusal row changes only the one it
  // tests.
  HttpReply exchange(const std::string& client_id, const std::string& code, const std::string& verifier = kVerifier,
                     const std::string& redirect = kRedirect) {
    return post_form("/oauth/token", {{"grant_type", "authorization_code"},
                                      {"code", code},
                                      {"client_id", client_id},
                                      {"code_verifier", verifier},
                                      {"redirect_uri", redirect},
                                      {"resource", origin() + "/mcp"}});
  }

  HttpReply refresh(const std::string& client_id, const std::string& refresh_token) {
    return post_form("/oauth/token",
                     {{"grant_type", "refresh_token"}, {"client_id", client_id}, {"refresh_token", refresh_token}});
  }

  bool accepted(const std::string& access_token) {
    // Checks the token with the authorization server itself rather than through an HTTP request.
    return svc.service().authorization_server().authenticate(access_token).has_value();
  }

  // Each approved grant appears here through the admin API, which is how the tests see a grant
  // survive or end.
  json apps() { return send_request(svc.port(), "GET", "/api/account/apps", "", svc.admin()).json_body()["apps"]; }
};

TEST_F(OAuth, DiscoveryDocumentsNameTheResourceAndTheServer) {
  // The protected-resource metadata must be the same with and without the /mcp suffix, and the
  // server metadata the same under both well-known names.
  for (const auto* path : {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"}) {
    const auto reply = send_request(svc.port(), "GET", path);
    ASSERT_EQ(reply.status, 200) << path << ": " << reply.describe();
    const auto body = reply.json_body();
    EXPECT_EQ(body["resource"], origin() + "/mcp");
    EXPECT_EQ(body["authorization_servers"], json::array({origin()}));
    EXPECT_EQ(body["scopes_supported"], json({"files:read", "files:write", "shell"}));
    EXPECT_EQ(body["bearer_methods_supported"], json::array({"header"}));
  }
  for (const auto* path : {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
    const auto reply = send_request(svc.port(), "GET", path);
    ASSERT_EQ(reply.status, 200) << path << ": " << reply.describe();
    const auto body = reply.json_body();
    EXPECT_EQ(body["issuer"], origin());
    EXPECT_EQ(body["authorization_endpoint"], origin() + "/oauth/authorize");
    EXPECT_EQ(body["token_endpoint"], origin() + "/oauth/token");
    EXPECT_EQ(body["code_challenge_methods_supported"], json::array({"S256"}));
    EXPECT_EQ(body["client_id_metadata_document_supported"], true);
    EXPECT_EQ(body["authorization_response_iss_parameter_supported"], true);
  }
}

TEST_F(OAuth, AllowIssuesACodeThatBecomesTokensAndRefreshRotates) {
  const auto client = register_client();
  const auto location = decide(authorize_params(client), "allow");
  ASSERT_TRUE(location.starts_with(kRedirect + "?")) << location;
  auto params = query_of(location);
  EXPECT_EQ(params["state"], "st-1");
  // The iss parameter in the redirect names this service as the issuer that answered.
  EXPECT_EQ(params["iss"], origin());

  const auto tokens = exchange(client, params["code"]);
  ASSERT_EQ(tokens.status, 200) << tokens.describe();
  const auto body = tokens.json_body();
  EXPECT_EQ(body["token_type"], "Bearer");
  // The token lives 3600 seconds, matching the boundary checked in ExpiredAccessToken.
  EXPECT_EQ(body["expires_in"], 3600);
  EXPECT_EQ(body["scope"], "files:read shell");
  EXPECT_EQ(tokens.header("cache-control"), "no-store");
  const auto access = body["access_token"].get<std::string>();
  const auto caller = svc.service().authorization_server().authenticate(access);
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->name, "Test Client");
  EXPECT_EQ(caller->scopes, (std::vector<std::string>{"files:read", "shell"}));

  const auto renewed = refresh(client, body["refresh_token"]);
  ASSERT_EQ(renewed.status, 200) << renewed.describe();
  // Each refresh returns a new refresh token, which the ReplayedRefreshToken row relies on.
  EXPECT_NE(renewed.json_body()["refresh_token"], body["refresh_token"]);
  EXPECT_TRUE(accepted(renewed.json_body()["access_token"]));

  const auto listed = apps();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "Test Client");
  // redirectHost is the host and port of the registered redirect.
  EXPECT_EQ(listed[0]["redirectHost"], "127.0.0.1:9");
  // Disconnecting the app ends its grant: both access tokens, the latest refresh token, and the
  // entry in the list.
  EXPECT_EQ(send_request(svc.port(), "POST", "/api/account/apps/" + listed[0]["id"].get<std::string>() + "/disconnect",
                         "", svc.admin())
                .status,
            200);
  EXPECT_FALSE(accepted(access));
  EXPECT_FALSE(accepted(renewed.json_body()["access_token"]));
  EXPECT_EQ(refresh(client, renewed.json_body()["refresh_token"]).json_body()["error"], "invalid_grant");
  EXPECT_TRUE(apps().empty());
}

TEST_F(OAuth, RevocationEndsTheTokenAndARefreshTokenEndsTheGrant) {
  const auto client = register_client();
  const auto first = exchange(client, approved_code(client)).json_body();
  // Revoking the access token leaves the refresh token usable.
  EXPECT_EQ(post_form("/oauth/revoke", {{"token", first["access_token"]}, {"client_id", client}}).status, 200);
  EXPECT_FALSE(accepted(first["access_token"]));
  EXPECT_EQ(refresh(client, first["refresh_token"]).status, 200);

  const auto second = exchange(client, approved_code(client)).json_body();
  // Revoking the refresh token also ends the access token issued with it; no client_id is needed
  // here.
  EXPECT_EQ(post_form("/oauth/revoke", {{"token", second["refresh_token"]}}).status, 200);
  EXPECT_FALSE(accepted(second["access_token"]));
  // An unknown token is still answered with 200, as token revocation answers for tokens it does
  // not hold.
  EXPECT_EQ(post_form("/oauth/revoke", {{"token", "kvr_oat_unknown"}}).status, 200);
}

TEST_F(OAuth, SignedOutConsentSaysHowToSignInAndReturnsAfterwards) {
  const auto client = register_client();
  const auto start = authorize(authorize_params(client));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(start.body, match, std::regex("request=([A-Za-z0-9_-]+)"))) << start.describe();
  const auto page = send_request(svc.port(), "GET", "/oauth/consent?request=" + match[1].str());
  // A signed-out visitor gets a sign-in link and headers that forbid framing the page, plus a
  // kavro_return cookie that remembers the consent page.
  EXPECT_NE(page.body.find("kavro-service signin-link"), std::string::npos) << page.body;
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_NE(page.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  const auto reminder = page.header("set-cookie");
  ASSERT_TRUE(reminder.starts_with("kavro_return=")) << reminder;

  const auto url = svc.service().signin_url();
  const auto signed_in = send_request(svc.port(), "GET", url.substr(url.find("/account/signin")), "",
                                      {{"cookie", reminder.substr(0, reminder.find(';'))}});
  // After signing in with that cookie, the page sends the browser back to the consent page through
  // a url= refresh.
  EXPECT_NE(signed_in.body.find("url=/oauth/consent?request=" + match[1].str()), std::string::npos) << signed_in.body;
}

TEST_F(OAuth, AWaitingAuthorizationIsAnsweredOnceAndExpiresAfterTenMinutes) {
  const auto client = register_client();
  const auto cookie = sign_in();
  // The csrf token comes from the session API rather than a form, so one cookie and one token
  // serve every answer in this test.
  const auto csrf = send_request(svc.port(), "GET", "/api/account/session", "", {{"cookie", cookie}})
                        .json_body()
                        .value("csrfToken", "");
  ASSERT_FALSE(csrf.empty());
  const auto consent_page = [&](const std::string& id) {
    return send_request(svc.port(), "GET", "/oauth/consent?request=" + id, "", {{"cookie", cookie}}).status;
  };
  const auto answer = [&](const std::string& id, const std::string& decision) {
    return post_form("/oauth/consent", {{"request", id}, {"csrf", csrf}, {"decision", decision}}, {{"cookie", cookie}});
  };

  const auto answered = request_id_in(authorize(authorize_params(client)));
  // After a deny, the request is spent. Its consent page, its continue step and a second answer
  // are all refused with 400, and no Location is sent.
  ASSERT_EQ(answer(answered, "deny").status, 303);
  EXPECT_EQ(consent_page(answered), 400);
  EXPECT_EQ(send_request(svc.port(), "GET", "/oauth/continue?request=" + answered).status, 400);
  const auto again = answer(answered, "allow");
  EXPECT_EQ(again.status, 400) << again.describe();
  EXPECT_TRUE(again.header("location").empty());

  // Ten minutes to answer, counted from the start.
  const auto waiting = request_id_in(authorize(authorize_params(client)));
  const auto expiring = request_id_in(authorize(authorize_params(client)));
  // Both requests started at the same time. At 599 seconds the waiting one can still be answered;
  // at 600 seconds the expiring one is refused.
  svc.clock().advance(599);
  EXPECT_EQ(consent_page(waiting), 200);
  EXPECT_EQ(answer(waiting, "allow").status, 303);
  svc.clock().advance(1);
  EXPECT_EQ(consent_page(expiring), 400);
  EXPECT_EQ(answer(expiring, "allow").status, 400);
}

// Each row: what a wrong or stolen request does, and that it is refused.
struct Refusal {
  // name becomes the test's name; check runs with a fresh fixture, so every row starts with a new
  // service.
  const char* name;
  std::function<void(OAuth&)> check;
};

class OAuthRefusal : public OAuth, public ::testing::WithParamInterface<Refusal> {};

// Each row runs against its own OAuthRefusal fixture, so nothing one row registers or revokes
// carries into another.
TEST_P(OAuthRefusal, IsRefused) { GetParam().check(*this); }

void expect_error(const HttpReply& reply, const std::string& error) {
  // Token endpoint refusals are JSON with status 400 and an OAuth error code.
  EXPECT_EQ(reply.status, 400) << reply.describe();
  EXPECT_EQ(reply.json_body().value("error", ""), error) << reply.describe();
}

// The authorization is answered on the page itself, never sent to the redirect URI.
void expect_page_error(const HttpReply& reply, const std::string& words) {
  // words only has to appear somewhere in the page's body.
  EXPECT_EQ(reply.status, 400) << reply.describe();
  EXPECT_TRUE(reply.header("location").empty()) << reply.header("location");
  EXPECT_NE(reply.body.find(words), std::string::npos) << reply.body;
}

const Refusal kRefusals[] = {
    {"WrongPkceVerifier",
     [](OAuth& t) {
       const auto client = t.register_client();
       // A verifier whose S256 challenge differs from the one sent at authorization.
       expect_error(t.exchange(client, t.approved_code(client), "another-verifier-that-is-long-enough-for-pkce-000"),
                    "invalid_grant");
     }},
    {"ReusedCodeRevokesWhatItIssued",
     [](OAuth& t) {
       const auto client = t.register_client();
       const auto code = t.approved_code(client);
       const auto tokens = t.exchange(client, code).json_body();
       ASSERT_TRUE(t.accepted(tokens["access_token"]));
       // Redeeming the code a second time fails and also revokes what the first redemption issued,
       // the refresh token included.
       expect_error(t.exchange(client, code), "invalid_grant");
       EXPECT_FALSE(t.accepted(tokens["access_token"]));
       expect_error(t.refresh(client, tokens["refresh_token"]), "invalid_grant");
     }},
    {"RedirectUriMismatchAtAuthorize",
     [](OAuth& t) {
       auto params = t.authorize_params(t.register_client());
       // A redirect other than the one registered is refused on the page, so the code never
       // reaches that address.
       params["redirect_uri"] = "http://127.0.0.1:9/elsewhere";
       expect_page_error(t.authorize(params), "not one it registered");
     }},
    {"RedirectUriMismatchAtToken",
     [](OAuth& t) {
       const auto client = t.register_client();
       expect_error(t.exchange(client, t.approved_code(client), kVerifier, "http://127.0.0.1:9/elsewhere"),
                    "invalid_grant");
     }},
    {"CodeOfAnotherClient",
     [](OAuth& t) {
       const auto client = t.register_client();
       // The code was issued to the first client and is redeemed by a second one registered on the
       // same service.
       expect_error(t.exchange(t.register_client(), t.approved_code(client)), "invalid_grant");
     }},
    {"UnknownClient",
     [](OAuth& t) { expect_page_error(t.authorize(t.authorize_params("kvr_client_nobody")), "not registered"); }},
    {"MetadataUrlOnPrivateAddress",
     [](OAuth& t) {
       // A client id may be a URL for a metadata document. Private, loopback, unique-local IPv6
       // and link-local hosts are each refused with the same words.
       for (const auto* url : {"https://10.1.2.3/client.json", "https://127.0.0.1:1/client.json",
                               "https://[fd00::1]/client.json", "https://169.254.169.254/latest"}) {
         expect_page_error(t.authorize(t.authorize_params(url)), "non-public address");
       }
     }},
    // Before the user has answered, nothing goes to the redirect URI, however well registered:
    // an error sent there would make this service an open redirect.
    {"ScopeOutsideTheSupportedSet",
     [](OAuth& t) {
       auto params = t.authorize_params(t.register_client());
       // admin is outside the supported set, and the page lists the scopes that are allowed.
       params["scope"] = "files:read admin";
       expect_page_error(t.authorize(params), "scopes must be among: files:read files:write shell");
     }},
    {"ResourceOtherThanTheEndpoint",
     [](OAuth& t) {
       auto params = t.authorize_params(t.register_client());
       params["resource"] = "https://other.example/mcp";
       expect_page_error(t.authorize(params), "the only resource here is " + t.origin() + "/mcp");
     }},
    {"PlainPkce",
     [](OAuth& t) {
       auto params = t.authorize_params(t.register_client());
       params["code_challenge_method"] = "plain";
       expect_page_error(t.authorize(params), "PKCE with code_challenge_method S256 is required");
     }},
    {"UnsupportedResponseTypeToAnHttpsRedirect",
     [](OAuth& t) {
       // The https redirect is registered and sent, so the refusal comes from response_type alone.
       const std::string redirect = "https://app.example/callback";
       auto params = t.authorize_params(t.register_client(redirect));
       params["redirect_uri"] = redirect;
       params["response_type"] = "token";
       expect_page_error(t.authorize(params), "only response_type=code is supported");
     }},
    {"ExpiredCode",
     [](OAuth& t) {
       const auto client = t.register_client();
       const auto code = t.approved_code(client);
       // 61 seconds after approval the code no longer redeems.
       t.svc.clock().advance(61);
       expect_error(t.exchange(client, code), "invalid_grant");
     }},
    {"ExpiredAccessToken",
     [](OAuth& t) {
       const auto client = t.register_client();
       const auto tokens = t.exchange(client, t.approved_code(client)).json_body();
       // The token is accepted at 3599 seconds and refused at 3600, the expires_in the token
       // endpoint announced.
       t.svc.clock().advance(3599);
       EXPECT_TRUE(t.accepted(tokens["access_token"]));
       t.svc.clock().advance(1);
       EXPECT_FALSE(t.accepted(tokens["access_token"]));
     }},
    {"ReplayedRefreshTokenRevokesTheGrant",
     [](OAuth& t) {
       const auto client = t.register_client();
       const auto first = t.exchange(client, t.approved_code(client)).json_body();
       const auto second = t.refresh(client, first["refresh_token"]).json_body();
       ASSERT_TRUE(t.accepted(second["access_token"])) << second.dump();
       // Reusing a rotated refresh token ends the whole grant: the access token, the newer refresh
       // token and the app's entry.
       expect_error(t.refresh(client, first["refresh_token"]), "invalid_grant");
       EXPECT_FALSE(t.accepted(second["access_token"]));
       expect_error(t.refresh(client, second["refresh_token"]), "invalid_grant");
       EXPECT_TRUE(t.apps().empty());
     }},
    {"RefreshByAnotherClient",
     [](OAuth& t) {
       const auto client = t.register_client();
       const auto tokens = t.exchange(client, t.approved_code(client)).json_body();
       // A refresh token only works for the client it was issued to.
       expect_error(t.refresh(t.register_client(), tokens["refresh_token"]), "invalid_grant");
     }},
    {"Deny",
     [](OAuth& t) {
       const auto query = query_of(t.decide(t.authorize_params(t.register_client()), "deny"));
       // A denial goes to the redirect with error access_denied and the client's state, without a
       // code, and leaves no grant behind.
       EXPECT_EQ(query.at("error"), "access_denied");
       EXPECT_EQ(query.at("state"), "st-1");
       EXPECT_FALSE(query.contains("code"));
       EXPECT_TRUE(t.apps().empty());
     }},
    {"ConsentWithoutTheCsrfToken",
     [](OAuth& t) {
       const auto start = t.authorize(t.authorize_params(t.register_client()));
       std::smatch match;
       ASSERT_TRUE(std::regex_search(start.body, match, std::regex("request=([A-Za-z0-9_-]+)")));
       // A signed-in cookie with a wrong csrf value gets 403 and no redirect.
       const auto reply =
           t.post_form("/oauth/consent", {{"request", match[1].str()}, {"csrf", "guess"}, {"decision", "allow"}},
                       {{"cookie", t.sign_in()}});
       EXPECT_EQ(reply.status, 403) << reply.describe();
       EXPECT_TRUE(reply.header("location").empty());
     }},
    {"RegistrationWithAnUnsafeRedirect",
     [](OAuth& t) {
       // Refused in turn: http to a host that is not loopback, a javascript: URI, and a URI with a
       // fragment.
       for (const auto* uri : {"http://example.com/callback", "javascript:alert(1)", "https://app.example/cb#x"}) {
         const auto reply = post_json(t.svc.port(), "/oauth/register", json{{"redirect_uris", {uri}}});
         EXPECT_EQ(reply.status, 400) << uri << ": " << reply.describe();
         EXPECT_EQ(reply.json_body().value("error", ""), "invalid_redirect_uri") << uri;
       }
     }},
    {"RegistrationsBeyondThePeersRateLimit",
     [](OAuth& t) {
       const json metadata{{"redirect_uris", {kRedirect}}};
       // Ten registrations from one peer succeed; the eleventh gets 429 with Retry-After 120.
       // After 120 seconds that peer may register again.
       for (int i = 0; i < 10; ++i) {
         EXPECT_EQ(request_from("127.0.0.2", t.svc.port(), "POST", "/oauth/register", metadata).status, 201) << i;
       }
       const auto refused = request_from("127.0.0.2", t.svc.port(), "POST", "/oauth/register", metadata);
       EXPECT_EQ(refused.status, 429) << refused.describe();
       EXPECT_EQ(refused.header("retry-after"), "120");
       // Another peer is not held back by the first one's registrations.
       EXPECT_EQ(request_from("127.0.0.3", t.svc.port(), "POST", "/oauth/register", metadata).status, 201);
       t.svc.clock().advance(120);
       EXPECT_EQ(request_from("127.0.0.2", t.svc.port(), "POST", "/oauth/register", metadata).status, 201);
     }},
    {"RegistrationNotDeclaredAsJson",
     [](OAuth& t) {
       // A page on any site could send text/plain without asking the browser first.
       const auto body = json{{"redirect_uris", {kRedirect}}}.dump();
       // Any content type other than JSON is refused with 415, including an empty one.
       for (const auto* type : {"text/plain", "application/x-www-form-urlencoded", ""}) {
         const auto reply = send_request(t.svc.port(), "POST", "/oauth/register", body, {{"content-type", type}});
         EXPECT_EQ(reply.status, 415) << type << ": " << reply.describe();
       }
     }},
};

// One test per row, named after the row.
INSTANTIATE_TEST_SUITE_P(Table, OAuthRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Scopes ---------------------------------------------------------------------------------

TEST_F(OAuth, WithoutAScopeTheAppGetsOnlyFilesRead) {
  const auto client = register_client();
  // Removing scope from the request leaves only files:read.
  auto params = authorize_params(client);
  params.erase("scope");
  const auto tokens = exchange(client, query_of(decide(params, "allow"))["code"]);
  ASSERT_EQ(tokens.status, 200) << tokens.describe();
  EXPECT_EQ(tokens.json_body()["scope"], "files:read");
  const auto caller =
      svc.service().authorization_server().authenticate(tokens.json_body()["access_token"].get<std::string>());
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->scopes, std::vector<std::string>{"files:read"});
}

TEST_F(OAuth, ARefreshCannotWidenTheScopeButMayNarrowIt) {
  const auto client = register_client();
  const auto first = exchange(client, approved_code(client)).json_body();
  ASSERT_EQ(first["scope"], "files:read shell") << first.dump();
  // The same as refresh(), plus a scope field.
  const auto refresh_with = [&](const json& token, const std::string& scope) {
    return post_form("/oauth/token", {{"grant_type", "refresh_token"},
                                      {"client_id", client},
                                      {"refresh_token", token.get<std::string>()},
                                      {"scope", scope}});
  };
  const auto scopes_of = [&](const json& tokens) {
    const auto caller = svc.service().authorization_server().authenticate(tokens["access_token"].get<std::string>());
    // A refused token is reported as "<refused>", so a failed comparison shows the refusal.
    return caller ? caller->scopes : std::vector<std::string>{"<refused>"};
  };

  // Refused before the token is spent, so the client's plain retry is no replay.
  const auto wider = refresh_with(first["refresh_token"], "files:read files:write");
  // invalid_scope leaves the refresh token unspent and the grant in place.
  EXPECT_EQ(wider.status, 400) << wider.describe();
  EXPECT_EQ(wider.json_body().value("error", ""), "invalid_scope");
  const auto retry = refresh(client, first["refresh_token"]);
  ASSERT_EQ(retry.status, 200) << retry.describe();
  EXPECT_EQ(retry.json_body()["scope"], "files:read shell");
  EXPECT_EQ(apps().size(), 1u) << "the grant must survive";

  const auto narrower = refresh_with(retry.json_body()["refresh_token"], "files:read");
  ASSERT_EQ(narrower.status, 200) << narrower.describe();
  EXPECT_EQ(narrower.json_body()["scope"], "files:read");
  // The new access token carries only the narrower scope.
  EXPECT_EQ(scopes_of(narrower.json_body()), std::vector<std::string>{"files:read"});

  // The refresh token still carries what the user approved.
  const auto again = refresh(client, narrower.json_body()["refresh_token"]);
  ASSERT_EQ(again.status, 200) << again.describe();
  // A refresh without a scope goes back to the full approved set, so narrowing once does not
  // shrink the grant.
  EXPECT_EQ(again.json_body()["scope"], "files:read shell");
  EXPECT_EQ(scopes_of(again.json_body()), (std::vector<std::string>{"files:read", "shell"}));
}

TEST_F(OAuth, TheConsentPageShowsWhereTheAnswerGoesAndThatTheNameIsTheAppsOwn) {
  const auto client = register_client();
  const auto cookie = sign_in();
  const auto consent = [&](const std::string& scope) {
    auto params = authorize_params(client);
    params["scope"] = scope;
    const auto id = request_id_in(authorize(params));
    return send_request(svc.port(), "GET", "/oauth/consent?request=" + id, "", {{"cookie", cookie}}).body;
  };
  const auto page = consent("files:read files:write");
  // The page names the redirect's host and marks the client's name as chosen by the app.
  EXPECT_NE(page.find("Your answer goes to <strong id=\"consent-host\">127.0.0.1:9</strong>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<strong id=\"consent-client\">Test Client</strong> <span id=\"consent-self-named\">"
                      "(a name the app gave itself)</span> asks to use your Kavro devices."),
            std::string::npos)
      << page;
  // Shown only when files:write is asked for; the apostrophe arrives HTML-escaped as &#39;.
  EXPECT_NE(page.find("<p id=\"consent-write-note\">On a device in Full Access, changing files lets an app change "
                      "what runs on it, for example through a shell&#39;s start-up file such as ~/.bashrc. Allow it "
                      "only to an app you would let run commands.</p>"),
            std::string::npos)
      << page;
  EXPECT_EQ(consent("files:read shell").find("consent-write-note"), std::string::npos);
}

// --- What one peer may use -------------------------------------------------------------------

class OAuthPending : public OAuth {
 public:
  // Three waiting authorizations per peer and six in all, small enough for one test to reach both
  // limits.
  OAuthPending()
      : OAuth([](service::Config& config, const std::filesystem::path&) {
          config.limits.pending_authorizations_per_peer = 3;
          config.limits.max_pending_authorizations = 6;
        }) {}

  // Starts an authorization from the given peer address and returns its request id, or an empty
  // string when none was issued.
  std::string start_from(const std::string& source, const std::string& client) {
    return request_id_in(request_from(source, svc.port(), "GET", "/oauth/authorize?" + form(authorize_params(client))));
  }
  bool waiting(const std::string& id, const std::string& cookie) {
    const auto page = send_request(svc.port(), "GET", "/oauth/consent?request=" + id, "", {{"cookie", cookie}});
    // A 200 alone does not prove the request still waits; the page must also offer the allow
    // button.
    return page.status == 200 && page.body.find("id=\"consent-allow\"") != std::string::npos;
  }
};

TEST_F(OAuthPending, AFloodingPeerPushesOutOnlyItsOwnAuthorizations) {
  const auto client = register_client();
  const auto cookie = sign_in();
  const auto users = start_from("127.0.0.2", client);
  ASSERT_FALSE(users.empty());
  std::vector<std::string> flood;
  // With three allowed per peer, the fourth and fifth starts push out that peer's oldest two,
  // flood[0] and flood[1]. The user's one request, from another address, is untouched.
  for (int i = 0; i < 5; ++i) flood.push_back(start_from("127.0.0.3", client));
  EXPECT_TRUE(waiting(users, cookie));
  EXPECT_FALSE(waiting(flood[0], cookie));
  EXPECT_FALSE(waiting(flood[1], cookie));
  for (std::size_t i = 2; i < flood.size(); ++i) EXPECT_TRUE(waiting(flood[i], cookie)) << i;

  // Floods from several addresses fill the table: whoever holds the most gives way.
  for (const auto* source : {"127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    // Each start is still given an id. The user's single request is never the largest holding, so
    // it keeps waiting while other peers fill the table.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(start_from(source, client).empty());
  }
  EXPECT_TRUE(waiting(users, cookie));
}

TEST_F(OAuth, RegisteredClientsAreRemovedWhenUnused) {
  const auto idle = register_client();
  const auto used = register_client();
  const auto tokens = exchange(used, approved_code(used)).json_body();
  const std::int64_t day = 24 * 3600;

  // A client that never got a grant goes after a day.
  svc.clock().advance(day + 1);
  // One day and one second after registering, a client that never got a grant is gone.
  expect_page_error(authorize(authorize_params(idle)), "not registered");
  EXPECT_FALSE(request_id_in(authorize(authorize_params(used))).empty());

  // Any other after 90 days without use; a refresh is a use.
  svc.clock().advance(28 * day);
  // The refresh at 29 days and one second counts as a use.
  ASSERT_EQ(refresh(used, tokens["refresh_token"]).status, 200);
  svc.clock().advance(89 * day);
  // At 89 days after that use the client remains. Starting an authorization does not count as a
  // use, since the client is still removed at 91 days.
  EXPECT_FALSE(request_id_in(authorize(authorize_params(used))).empty());
  EXPECT_EQ(apps().size(), 1u);
  svc.clock().advance(2 * day);
  expect_page_error(authorize(authorize_params(used)), "not registered");
  // Removing the client also removes its grant from the app list.
  EXPECT_TRUE(apps().empty()) << "the app's grant goes with it";
}

TEST(MetadataFetch, TheWholeFetchHasADeadlineAndFetchesAtOnceAreCapped) {
  namespace asio = boost::asio;
  using service::oauth::Fetched;
  std::promise<void> release;
  const auto released = release.get_future().share();
  service::oauth::FetchRules rules;
  rules.testing_ca_file = "/nonexistent/testing-ca.pem";  // loopback addresses allowed
  // Fetches end after 200 ms, and at most two may be in flight at once.
  rules.deadline = std::chrono::milliseconds(200);
  rules.max_concurrent = 2;
  // A name lookup that does not end until the test lets it, as a stuck resolver would; one
  // name is known at once not to exist.
  rules.testing_resolve = [released](const std::string& host) {
    if (host == "nowhere.example") return std::vector<asio::ip::address>{};
    released.wait();
    // Once released, every host except nowhere.example resolves to the silent local server.
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  };
  service::oauth::MetadataFetcher fetcher(rules);

  asio::io_context io;
  // A server that takes connections and never answers.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The acceptor listens but nothing accepts or reads, so a connection opens and no reply ever
  // comes.
  const auto url = "https://client.example:" + std::to_string(silent.local_endpoint().port()) + "/client.json";
  std::vector<Fetched> results;
  const auto fetch = [&](const std::string& address) {
    // An exception is turned into the error "exception", so a throw shows as a failed comparison.
    asio::co_spawn(io, fetcher.fetch(io.get_executor(), address), [&](std::exception_ptr error, Fetched fetched) {
      if (error) fetched.error = "exception";
      results.push_back(std::move(fetched));
    });
    // run() returns once this fetch has finished, and restart() lets the next fetch run the same
    // io_context.
    io.run();
    io.restart();
  };
  const std::string too_slow = "the client metadata URL did not answer within 200 ms";

  fetch(url);
  fetch(url);
  ASSERT_EQ(results.size(), 2u);
  // Both fetches end at the deadline while their name lookups are still blocked.
  EXPECT_EQ(results[0].error, too_slow);
  EXPECT_EQ(results[1].error, too_slow);
  // Both lookups still run, so a third fetch is refused at once.
  EXPECT_EQ(fetcher.in_flight(), 2u);
  fetch(url);
  // The third fetch finds two lookups in flight and is refused at once, without waiting for the
  // deadline.
  EXPECT_EQ(results.at(2).error, "too many client metadata documents are being fetched; try again in a moment");

  // Releasing the resolver lets both pending lookups finish, and in_flight falls back to zero.
  release.set_value();
  ASSERT_TRUE(eventually([&] { return fetcher.in_flight() == 0; }));
  // A lookup that ends before the deadline is answered when it ends.
  fetch("https://nowhere.example/client.json");
  // The failed lookup is reported as soon as it ends, well before the deadline.
  EXPECT_EQ(results.at(3).error, "the client metadata host does not resolve");
  fetch(url);
  // The lookup now succeeds, yet the connection to the silent server hits the same 200 ms limit.
  EXPECT_EQ(results.at(4).error, too_slow) << "the server that never answers meets the same deadline";
}

// --- The names a loopback listener answers to -------------------------------------------------

TEST_F(OAuth, WithoutAPublicOriginAddressesFollowTheNameTheClientUsed) {
  const auto port = std::to_string(svc.port());
  const std::string local = "http://localhost:" + port;
  const struct {
    std::string host;
    std::string origin;
  } cases[] = {
      {"127.0.0.1:" + port, origin()}, {"localhost:" + port, local},        {"LocalHost:" + port, local},
      {"[::1]:" + port, origin()},  // this listener is on 127.0.0.1 only
      {"localhost:1", origin()},       {"kavro.example:" + port, origin()}, {"", origin()},
  };
  for (const auto& c : cases) {
    const auto resource =
        send_request(svc.port(), "GET", "/.well-known/oauth-protected-resource/mcp", "", {{"host", c.host}});
    EXPECT_EQ(resource.json_body()["resource"], c.origin + "/mcp") << c.host;
    EXPECT_EQ(resource.json_body()["authorization_servers"], json::array({c.origin})) << c.host;
    const auto server =
        send_request(svc.port(), "GET", "/.well-known/oauth-authorization-server", "", {{"host", c.host}}).json_body();
    EXPECT_EQ(server["issuer"], c.origin) << c.host;
    EXPECT_EQ(server["authorization_endpoint"], c.origin + "/oauth/authorize") << c.host;
    EXPECT_EQ(server["token_endpoint"], c.origin + "/oauth/token") << c.host;
    EXPECT_EQ(server["registration_endpoint"], c.origin + "/oauth/register") << c.host;
  }
}

TEST_F(OAuth, TheWholeFlowWorksOnLocalhost) {
  const auto port = std::to_string(svc.port());
  const std::string local = "http://localhost:" + port;
  const Headers by_name{{"host", "localhost:" + port}};
  const json list{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};

  // The 401 sends the client to the metadata on the name it used.
  const auto challenge = post_json(svc.port(), "/mcp", list, by_name);
  // Without a token the reply is 401, and its challenge must point to the localhost metadata URL.
  EXPECT_EQ(challenge.status, 401) << challenge.describe();
  EXPECT_NE(challenge.header("www-authenticate")
                .find("resource_metadata=\"" + local + "/.well-known/oauth-protected-resource/mcp\""),
            std::string::npos)
      << challenge.header("www-authenticate");

  const auto client = register_client();
  auto params = authorize_params(client);
  params["resource"] = local + "/mcp";
  const auto start = send_request(svc.port(), "GET", "/oauth/authorize?" + form(params), "", by_name);
  const auto id = request_id_in(start);
  ASSERT_FALSE(id.empty()) << start.describe();
  // People sign in on the home origin: one step there, then the consent page.
  EXPECT_NE(start.body.find("url=" + origin() + "/oauth/continue?request=" + id), std::string::npos) << start.body;
  // The continue step on the home origin refreshes to the consent page.
  const auto step = send_request(svc.port(), "GET", "/oauth/continue?request=" + id);
  EXPECT_NE(step.body.find("url=/oauth/consent?request=" + id), std::string::npos) << step.body;
  const auto cookie = sign_in();
  const auto page = send_request(svc.port(), "GET", "/oauth/consent?request=" + id, "", {{"cookie", cookie}});
  std::smatch match;
  ASSERT_TRUE(std::regex_search(page.body, match, std::regex("name=\"csrf\" value=\"([^\"]+)\""))) << page.body;
  const auto answer = post_form("/oauth/consent", {{"request", id}, {"csrf", match[1].str()}, {"decision", "allow"}},
                                {{"cookie", cookie}});
  auto query = query_of(answer.header("location"));
  // The issuer in the redirect is the localhost origin, because the authorization was started
  // under that name.
  EXPECT_EQ(query["iss"], local) << "the issuer the client discovered";

  // The token request also uses the localhost Host and resource, and the code issued under that
  // name is accepted.
  const auto tokens = post_form("/oauth/token",
                                {{"grant_type", "authorization_code"},
                                 {"code", query["code"]},
                                 {"client_id", client},
                                 {"code_verifier", kVerifier},
                                 {"redirect_uri", kRedirect},
                                 {"resource", local + "/mcp"}},
                                by_name);
  ASSERT_EQ(tokens.status, 200) << tokens.describe();
  const auto access = tokens.json_body()["access_token"].get<std::string>();
  EXPECT_TRUE(accepted(access));
  const auto call =
      post_json(svc.port(), "/mcp", list, {{"host", "localhost:" + port}, {"authorization", "Bearer " + access}});
  // Any status other than 401 or 403 shows the token was accepted at /mcp under the localhost
  // name.
  EXPECT_NE(call.status, 401) << call.describe();
  EXPECT_NE(call.status, 403) << call.describe();
}

TEST(OAuthPublicOrigin, EveryNameGetsThePublicOrigin) {
  RunningService svc([](service::Config& config, const std::filesystem::path&) {
    // A public origin overrides every Host name.
    config.public_origin = "https://kavro.example.org";
  });
  for (const auto& host : {"localhost:" + std::to_string(svc.port()), std::string("kavro.example.org")}) {
    const auto resource =
        send_request(svc.port(), "GET", "/.well-known/oauth-protected-resource/mcp", "", {{"host", host}});
    EXPECT_EQ(resource.json_body()["resource"], "https://kavro.example.org/mcp") << host;
  }
}

TEST(OAuthOrigins, TheHostChoosesAmongTheListenersNames) {
  // A loopback listener known by two names on port 8788.
  const service::Origins loopback("http", {"127.0.0.1", "localhost"}, 8788);
  const service::Origins on_port_80("http", {"[::1]", "localhost"}, 80);
  const service::Origins single("https://kavro.example.org");
  const struct {
    const service::Origins& origins;
    const char* host;
    const char* origin;
  } cases[] = {
      {loopback, "127.0.0.1:8788", "http://127.0.0.1:8788"}, {loopback, "localhost:8788", "http://localhost:8788"},
      {loopback, "LOCALHOST:8788", "http://localhost:8788"}, {loopback, "localhost", "http://127.0.0.1:8788"},
      {loopback, "localhost:8789", "http://127.0.0.1:8788"}, {loopback, "localhost:x", "http://127.0.0.1:8788"},
      {loopback, "[::1]:8788", "http://127.0.0.1:8788"},     {loopback, "evil.example:8788", "http://127.0.0.1:8788"},
      {on_port_80, "localhost", "http://localhost"},         {on_port_80, "[::1]", "http://[::1]"},
      {on_port_80, "[::1]:80", "http://[::1]:80"},           {single, "localhost:8788", "https://kavro.example.org"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.origins.for_host(c.host), c.origin) << c.host;
    // Every origin for_host returns must also be accepted by ours().
    EXPECT_TRUE(c.origins.ours(c.origin)) << c.origin;
  }
  EXPECT_FALSE(loopback.ours("http://evil.example:8788"));
  // The same host and port under https is not one of the listener's origins.
  EXPECT_FALSE(loopback.ours("https://localhost:8788"));
}

struct AddressCase {
  const char* address;
  bool is_public;
};

TEST(OAuthRules, OnlyPublicAddressesAreFetched) {
  // An IPv4-mapped IPv6 address is judged by the IPv4 address inside it. The 2001:db8:: and
  // 64:ff9b:: ranges are also refused.
  const AddressCase cases[] = {
      {"93.184.216.34", true},
      {"2606:4700::1111", true},
      {"127.0.0.1", false},
      {"10.0.0.1", false},
      {"172.16.5.4", false},
      {"192.168.0.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"::1", false},
      {"fe80::1", false},
      {"fd12::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:93.184.216.34", true},
      {"2001:db8::1", false},
      {"64:ff9b::a00:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::oauth::public_address(boost::asio::ip::make_address(c.address)), c.is_public) << c.address;
  }
}

TEST(OAuthRules, RedirectUris) {
  using service::oauth::acceptable_redirect_uri;
  using service::oauth::redirect_matches;
  EXPECT_TRUE(acceptable_redirect_uri("https://app.example/callback"));
  EXPECT_TRUE(acceptable_redirect_uri("http://127.0.0.1:33418/callback"));
  EXPECT_TRUE(acceptable_redirect_uri("http://[::1]/cb"));
  EXPECT_TRUE(acceptable_redirect_uri("com.example.app:/oauth"));
  EXPECT_FALSE(acceptable_redirect_uri("http://app.example/callback"));
  EXPECT_FALSE(acceptable_redirect_uri("https://app.example/cb#fragment"));
  EXPECT_FALSE(acceptable_redirect_uri("myapp:/callback"));
  EXPECT_FALSE(acceptable_redirect_uri("data:text/html,hi"));
  // Loopback redirects match on any port; everything else exactly.
  EXPECT_TRUE(redirect_matches("http://127.0.0.1/cb", "http://127.0.0.1:5123/cb"));
  EXPECT_FALSE(redirect_matches("http://127.0.0.1/cb", "http://127.0.0.1:5123/other"));
  // For other hosts, an added query or a different port fails the match.
  EXPECT_FALSE(redirect_matches("https://app.example/cb", "https://app.example/cb?x=1"));
  EXPECT_FALSE(redirect_matches("https://app.example/cb", "https://app.example:444/cb"));
}

}  // namespace oauth_test
