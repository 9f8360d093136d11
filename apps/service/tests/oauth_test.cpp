// The service as an OAuth authorization server for /mcp: discovery, registration, the consent
// step, the token endpoint's rules, revocation, and the refusals a stolen or mistaken request
// meets. The whole flow runs over real sockets against an in-process service.
#include "oauth/metadata_fetch.hpp"
#include "oauth/rules.hpp"
#include "secrets.hpp"
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <functional>
#include <map>
#include <regex>

namespace {

using namespace service_test;

const std::string kRedirect = "http://127.0.0.1:9/callback";
const std::string kVerifier = "a-verifier-that-is-long-enough-for-pkce-0123456789";

std::string form(const std::map<std::string, std::string>& fields) {
  boost::urls::url url("x:");
  for (const auto& [name, value] : fields) url.params().append({name, value});
  std::string text(url.encoded_query());
  return text;
}

std::string challenge(const std::string& verifier) {
  const auto digest = secrets::sha256(verifier);
  return secrets::base64url(digest.data(), digest.size());
}

std::map<std::string, std::string> query_of(const std::string& location) {
  std::map<std::string, std::string> out;
  const auto url = boost::urls::parse_uri_reference(location);
  if (!url) return out;
  for (const auto& param : url->params()) out[param.key] = param.value;
  return out;
}

class OAuth : public ::testing::Test {
 public:
  RunningService svc;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(svc.port()); }

  HttpReply post_form(const std::string& target, const std::map<std::string, std::string>& fields,
                      Headers headers = {}) {
    headers["content-type"] = "application/x-www-form-urlencoded";
    return send_request(svc.port(), "POST", target, form(fields), headers);
  }

  std::string register_client(const std::string& redirect = kRedirect) {
    const auto reply = post_json(
        svc.port(), "/oauth/register",
        json{{"client_name", "Test Client"}, {"redirect_uris", {redirect}}, {"token_endpoint_auth_method", "none"}});
    EXPECT_EQ(reply.status, 201) << reply.describe();
    return reply.json_body().value("client_id", "");
  }

  // The session cookie of a fresh sign-in.
  std::string sign_in() {
    const auto url = svc.service().signin_url();
    const auto reply = send_request(svc.port(), "GET", url.substr(url.find("/account/signin")));
    const auto set_cookie = reply.header("set-cookie");
    return set_cookie.substr(0, set_cookie.find(';'));
  }

  std::map<std::string, std::string> authorize_params(const std::string& client_id) {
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
    return query_of(decide(authorize_params(client_id), "allow"))["code"];
  }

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
    return svc.service().authorization_server().authenticate(access_token).has_value();
  }

  json apps() { return send_request(svc.port(), "GET", "/api/account/apps", "", svc.admin()).json_body()["apps"]; }
};

TEST_F(OAuth, DiscoveryDocumentsNameTheResourceAndTheServer) {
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
  EXPECT_EQ(params["iss"], origin());

  const auto tokens = exchange(client, params["code"]);
  ASSERT_EQ(tokens.status, 200) << tokens.describe();
  const auto body = tokens.json_body();
  EXPECT_EQ(body["token_type"], "Bearer");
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
  EXPECT_NE(renewed.json_body()["refresh_token"], body["refresh_token"]);
  EXPECT_TRUE(accepted(renewed.json_body()["access_token"]));

  const auto listed = apps();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "Test Client");
  EXPECT_EQ(listed[0]["redirectHost"], "127.0.0.1:9");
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
  EXPECT_EQ(post_form("/oauth/revoke", {{"token", first["access_token"]}, {"client_id", client}}).status, 200);
  EXPECT_FALSE(accepted(first["access_token"]));
  EXPECT_EQ(refresh(client, first["refresh_token"]).status, 200);

  const auto second = exchange(client, approved_code(client)).json_body();
  EXPECT_EQ(post_form("/oauth/revoke", {{"token", second["refresh_token"]}}).status, 200);
  EXPECT_FALSE(accepted(second["access_token"]));
  EXPECT_EQ(post_form("/oauth/revoke", {{"token", "kvr_oat_unknown"}}).status, 200);
}

TEST_F(OAuth, SignedOutConsentSaysHowToSignInAndReturnsAfterwards) {
  const auto client = register_client();
  const auto start = authorize(authorize_params(client));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(start.body, match, std::regex("request=([A-Za-z0-9_-]+)"))) << start.describe();
  const auto page = send_request(svc.port(), "GET", "/oauth/consent?request=" + match[1].str());
  EXPECT_NE(page.body.find("kavro-service signin-link"), std::string::npos) << page.body;
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_NE(page.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  const auto reminder = page.header("set-cookie");
  ASSERT_TRUE(reminder.starts_with("kavro_return=")) << reminder;

  const auto url = svc.service().signin_url();
  const auto signed_in = send_request(svc.port(), "GET", url.substr(url.find("/account/signin")), "",
                                      {{"cookie", reminder.substr(0, reminder.find(';'))}});
  EXPECT_NE(signed_in.body.find("url=/oauth/consent?request=" + match[1].str()), std::string::npos) << signed_in.body;
}

// Each row: what a wrong or stolen request does, and that it is refused.
struct Refusal {
  const char* name;
  std::function<void(OAuth&)> check;
};

class OAuthRefusal : public OAuth, public ::testing::WithParamInterface<Refusal> {};

TEST_P(OAuthRefusal, IsRefused) { GetParam().check(*this); }

void expect_error(const HttpReply& reply, const std::string& error) {
  EXPECT_EQ(reply.status, 400) << reply.describe();
  EXPECT_EQ(reply.json_body().value("error", ""), error) << reply.describe();
}

// The authorization is answered on the page itself, never sent to the redirect URI.
void expect_page_error(const HttpReply& reply, const std::string& words) {
  EXPECT_EQ(reply.status, 400) << reply.describe();
  EXPECT_TRUE(reply.header("location").empty()) << reply.header("location");
  EXPECT_NE(reply.body.find(words), std::string::npos) << reply.body;
}

void expect_redirected_error(OAuth& t, const std::map<std::string, std::string>& params, const std::string& error) {
  const auto reply = t.authorize(params);
  ASSERT_EQ(reply.status, 303) << reply.describe();
  auto query = query_of(reply.header("location"));
  EXPECT_EQ(query["error"], error) << reply.header("location");
  EXPECT_EQ(query["state"], "st-1");
  EXPECT_EQ(query["iss"], t.origin());
}

const Refusal kRefusals[] = {
    {"WrongPkceVerifier",
     [](OAuth& t) {
       const auto client = t.register_client();
       expect_error(t.exchange(client, t.approved_code(client), "another-verifier-that-is-long-enough-for-pkce-000"),
                    "invalid_grant");
     }},
    {"ReusedCodeRevokesWhatItIssued",
     [](OAuth& t) {
       const auto client = t.register_client();
       const auto code = t.approved_code(client);
       const auto tokens = t.exchange(client, code).json_body();
       ASSERT_TRUE(t.accepted(tokens["access_token"]));
       expect_error(t.exchange(client, code), "invalid_grant");
       EXPECT_FALSE(t.accepted(tokens["access_token"]));
       expect_error(t.refresh(client, tokens["refresh_token"]), "invalid_grant");
     }},
    {"RedirectUriMismatchAtAuthorize",
     [](OAuth& t) {
       auto params = t.authorize_params(t.register_client());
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
       expect_error(t.exchange(t.register_client(), t.approved_code(client)), "invalid_grant");
     }},
    {"UnknownClient",
     [](OAuth& t) { expect_page_error(t.authorize(t.authorize_params("kvr_client_nobody")), "not registered"); }},
    {"MetadataUrlOnPrivateAddress",
     [](OAuth& t) {
       for (const auto* url : {"https://10.1.2.3/client.json", "https://127.0.0.1:1/client.json",
                               "https://[fd00::1]/client.json", "https://169.254.169.254/latest"}) {
         expect_page_error(t.authorize(t.authorize_params(url)), "non-public address");
       }
     }},
    {"ScopeOutsideTheSupportedSet",
     [](OAuth& t) {
       auto params = t.authorize_params(t.register_client());
       params["scope"] = "files:read admin";
       expect_redirected_error(t, params, "invalid_scope");
     }},
    {"ResourceOtherThanTheEndpoint",
     [](OAuth& t) {
       auto params = t.authorize_params(t.register_client());
       params["resource"] = "https://other.example/mcp";
       expect_redirected_error(t, params, "invalid_target");
     }},
    {"PlainPkce",
     [](OAuth& t) {
       auto params = t.authorize_params(t.register_client());
       params["code_challenge_method"] = "plain";
       expect_redirected_error(t, params, "invalid_request");
     }},
    {"ExpiredCode",
     [](OAuth& t) {
       const auto client = t.register_client();
       const auto code = t.approved_code(client);
       t.svc.clock().advance(61);
       expect_error(t.exchange(client, code), "invalid_grant");
     }},
    {"ExpiredAccessToken",
     [](OAuth& t) {
       const auto client = t.register_client();
       const auto tokens = t.exchange(client, t.approved_code(client)).json_body();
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
       expect_error(t.refresh(client, first["refresh_token"]), "invalid_grant");
       EXPECT_FALSE(t.accepted(second["access_token"]));
       expect_error(t.refresh(client, second["refresh_token"]), "invalid_grant");
       EXPECT_TRUE(t.apps().empty());
     }},
    {"RefreshByAnotherClient",
     [](OAuth& t) {
       const auto client = t.register_client();
       const auto tokens = t.exchange(client, t.approved_code(client)).json_body();
       expect_error(t.refresh(t.register_client(), tokens["refresh_token"]), "invalid_grant");
     }},
    {"Deny",
     [](OAuth& t) {
       const auto query = query_of(t.decide(t.authorize_params(t.register_client()), "deny"));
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
       const auto reply =
           t.post_form("/oauth/consent", {{"request", match[1].str()}, {"csrf", "guess"}, {"decision", "allow"}},
                       {{"cookie", t.sign_in()}});
       EXPECT_EQ(reply.status, 403) << reply.describe();
       EXPECT_TRUE(reply.header("location").empty());
     }},
    {"RegistrationWithAnUnsafeRedirect",
     [](OAuth& t) {
       for (const auto* uri : {"http://example.com/callback", "javascript:alert(1)", "https://app.example/cb#x"}) {
         const auto reply = post_json(t.svc.port(), "/oauth/register", json{{"redirect_uris", {uri}}});
         EXPECT_EQ(reply.status, 400) << uri << ": " << reply.describe();
         EXPECT_EQ(reply.json_body().value("error", ""), "invalid_redirect_uri") << uri;
       }
     }},
    {"RegistrationsBeyondTheRateLimit",
     [](OAuth& t) {
       for (int i = 0; i < 30; ++i) t.register_client();
       const auto reply = post_json(t.svc.port(), "/oauth/register", json{{"redirect_uris", {kRedirect}}});
       EXPECT_EQ(reply.status, 429) << reply.describe();
       t.svc.clock().advance(3601);
       EXPECT_FALSE(t.register_client().empty());
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, OAuthRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

struct AddressCase {
  const char* address;
  bool is_public;
};

TEST(OAuthRules, OnlyPublicAddressesAreFetched) {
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
  EXPECT_FALSE(redirect_matches("https://app.example/cb", "https://app.example/cb?x=1"));
  EXPECT_FALSE(redirect_matches("https://app.example/cb", "https://app.example:444/cb"));
}

}  // namespace
