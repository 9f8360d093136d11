// Sign-in to the account pages, the session cookie and CSRF checks, the pages themselves, and
// the listener's refusal to serve outside loopback without TLS.
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

namespace service_test {
namespace account_test {

// Each test starts its own RunningService in svc, so sessions, pairings and the clock do not carry
// over from one test to another.
class AccountPages : public ::testing::Test {
 protected:
  std::string signin_path() {
    const auto url = svc.service().signin_url();
    // signin_url is a full address; only the part from "/account/signin" on is sent, to the test's
    // own port.
    return url.substr(url.find("/account/signin"));
  }
  // Signs in through a fresh one-time address; answers the cookie and the CSRF token.
  std::pair<std::string, std::string> sign_in() {
    const auto reply = send_request(svc.port(), "GET", signin_path());
    EXPECT_EQ(reply.status, 200) << reply.describe();
    const auto set_cookie = reply.header("set-cookie");
    // Only "name=value" before the first ';' is kept, so attributes such as HttpOnly are not sent
    // back as part of the cookie.
    const auto cookie = set_cookie.substr(0, set_cookie.find(';'));
    const auto session = send_request(svc.port(), "GET", "/api/account/session", "", {{"cookie", cookie}});
    EXPECT_EQ(session.status, 200) << session.describe();
    // A missing csrfToken becomes an empty string, which the checks in the tests then reject.
    return {cookie, session.json_body().value("csrfToken", "")};
  }

  RunningService svc;
};

TEST_F(AccountPages, TheSignInAddressWorksOnceAndSetsAStrictHttpOnlyCookie) {
  const auto path = signin_path();
  const auto first = send_request(svc.port(), "GET", path);
  ASSERT_EQ(first.status, 200) << first.describe();
  const auto cookie = first.header("set-cookie");
  EXPECT_TRUE(cookie.starts_with("kavro_session=")) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(first.body.find("/account/"), std::string::npos) << first.body;

  // The same path a second time: the link's row was deleted on first use, so it must be refused,
  // and no cookie may be set.
  const auto again = send_request(svc.port(), "GET", path);
  EXPECT_EQ(again.status, 403) << "a used sign-in address must not work twice: " << again.describe();
  EXPECT_FALSE(again.headers.count("set-cookie"));
  // A made-up token and no token at all are refused with the same 403 as a used one.
  EXPECT_EQ(send_request(svc.port(), "GET", "/account/signin?token=guessed").status, 403);
  EXPECT_EQ(send_request(svc.port(), "GET", "/account/signin").status, 403);

  const auto session =
      send_request(svc.port(), "GET", "/api/account/session", "", {{"cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_EQ(session.status, 200) << session.describe();
  EXPECT_EQ(session.json_body().value("email", ""), "owner@example.test");
  // The CSRF token comes from new_token: 32 random bytes in base64url without padding make 43
  // characters, above this floor of 40.
  EXPECT_GE(session.json_body().value("csrfToken", "").size(), 40u);
}

TEST_F(AccountPages, OnlyTheSignedInAccountWithItsCsrfTokenCanDecide) {
  const auto [cookie, csrf] = sign_in();
  // A second session is needed for the case that sends one session's cookie with the other
  // session's CSRF token.
  const auto [other_cookie, other_csrf] = sign_in();
  struct Case {
    const char* name;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"nobody", {}, 401},
      {"cookie without CSRF token", {{"cookie", cookie}}, 401},
      {"cookie with a wrong CSRF token", {{"cookie", cookie}, {"x-csrf-token", csrf + "x"}}, 401},
      {"cookie with another session's CSRF token", {{"cookie", cookie}, {"x-csrf-token", other_csrf}}, 401},
      {"CSRF token without cookie", {{"x-csrf-token", csrf}}, 401},
      {"unknown session", {{"cookie", "kavro_session=forged"}, {"x-csrf-token", csrf}}, 401},
      {"wrong admin token", {{"authorization", "Bearer not-the-admin-token"}}, 401},
      {"cookie with its CSRF token", {{"cookie", cookie}, {"x-csrf-token", csrf}}, 200},
  };
  for (const auto& c : cases) {
    // Every case approves a pairing of its own, so the state read back shows whether this case's
    // request alone took effect.
    const auto code = svc.start_pairing().value("userCode", "");
    const auto reply = post_json(svc.port(), "/api/account/pairings/" + code + "/approve", json::object(), c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.describe();
    const auto view = send_request(svc.port(), "GET", "/api/account/pairings/" + code, "", svc.admin());
    // The state is read with the admin token, which shows that a refused request left the pairing
    // pending.
    EXPECT_EQ(view.json_body().value("state", ""), c.status == 200 ? "approved" : "pending")
        << c.name << ": " << view.describe();
  }
  // Reading needs the session, not the CSRF token; other routes are guarded alike.
  EXPECT_EQ(send_request(svc.port(), "GET", "/api/account/devices", "", {{"cookie", cookie}}).status, 200);
  // Without a cookie, reading is refused as well.
  EXPECT_EQ(send_request(svc.port(), "GET", "/api/account/devices").status, 401);
  EXPECT_EQ(post_json(svc.port(), "/api/devices/x/fs", {{"mode", "list"}}).status, 401);
  // A cookie without a CSRF token is not enough for a change on another route either.
  EXPECT_EQ(post_json(svc.port(), "/api/account/devices/x/revoke", json::object(), {{"cookie", cookie}}).status, 401);
}

TEST_F(AccountPages, SigningOutEndsTheSessionAndSessionsEndAfterTheirLifetime) {
  const auto [cookie, csrf] = sign_in();
  const auto out =
      post_json(svc.port(), "/api/account/signout", json::object(), {{"cookie", cookie}, {"x-csrf-token", csrf}});
  EXPECT_EQ(out.status, 200) << out.describe();
  EXPECT_EQ(send_request(svc.port(), "GET", "/api/account/session", "", {{"cookie", cookie}}).status, 401);

  const auto [later, later_csrf] = sign_in();
  // 12 * 3600 is kSessionLifetimeSeconds: expires_at was now + 43200, the clock now reads exactly
  // that, and since only expires_at > now is live, the session is gone.
  svc.clock().advance(12 * 3600);
  EXPECT_EQ(send_request(svc.port(), "GET", "/api/account/session", "", {{"cookie", later}}).status, 401);
}

TEST_F(AccountPages, PairingPageDataAndDecisionsByUserCode) {
  const auto started = svc.start_pairing("Ada's MacBook <Pro>", "macos");
  const auto code = started.value("userCode", "");
  const auto view = send_request(svc.port(), "GET", "/api/account/pairings/" + code, "", svc.admin());
  ASSERT_EQ(view.status, 200) << view.describe();
  EXPECT_EQ(view.json_body().value("name", ""), "Ada's MacBook <Pro>");
  EXPECT_EQ(view.json_body().value("os", ""), "macos");
  EXPECT_EQ(view.json_body().value("state", ""), "pending");
  // None of these codes was handed out, so each answers 404, whatever its form.
  for (const char* bad : {"ABCD-EFG1", "abcd-efgh", "ZZZZ-ZZZZ"}) {
    EXPECT_EQ(send_request(svc.port(), "GET", std::string("/api/account/pairings/") + bad, "", svc.admin()).status, 404)
        << bad;
  }
  EXPECT_EQ(post_json(svc.port(), "/api/account/pairings/" + code + "/deny", json::object(), svc.admin()).status, 200);
  // A pairing that has been decided cannot be decided again: the second deny answers 409.
  EXPECT_EQ(post_json(svc.port(), "/api/account/pairings/" + code + "/deny", json::object(), svc.admin()).status, 409);
}

TEST_F(AccountPages, PagesAreServedWithTheirGuards) {
  const auto page = send_request(svc.port(), "GET", "/account/");
  ASSERT_EQ(page.status, 200) << page.describe();
  EXPECT_NE(page.body.find("id=\"approve\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"devices\""), std::string::npos);
  EXPECT_EQ(page.header("x-frame-options"), "DENY") << "the Approve button must not be framed";
  EXPECT_NE(page.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(send_request(svc.port(), "GET", "/account/app.js").status, 200);
  EXPECT_EQ(send_request(svc.port(), "GET", "/account/app.css").status, 200);
  // The start page's redirect target.
  EXPECT_EQ(send_request(svc.port(), "GET", "/").header("location"), "/account/");
  EXPECT_EQ(send_request(svc.port(), "GET", "/account/missing").status, 404);
}

std::string asset_file(const std::string& name) {
  // Read in binary mode so the comparison with the served body is byte for byte; a file that
  // cannot be opened gives an empty string.
  std::ifstream in(std::string(KAVRO_ACCOUNT_ASSETS_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(AccountPages, AreTheFilesOfTheSourceTreeByteForByte) {
  struct Case {
    const char* path;
    const char* file;
    const char* content_type;
  };
  const Case cases[] = {
      {"/account/", "index.html", "text/html; charset=utf-8"},
      {"/account/index.html", "index.html", "text/html; charset=utf-8"},
      {"/account/app.css", "app.css", "text/css; charset=utf-8"},
      {"/account/app.js", "app.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto expected = asset_file(c.file);
    // An empty expectation means the file was not found; failing here keeps an empty body from
    // matching an empty file.
    ASSERT_FALSE(expected.empty()) << c.file << " not found in " << KAVRO_ACCOUNT_ASSETS_DIR;
    const auto reply = send_request(svc.port(), "GET", c.path);
    ASSERT_EQ(reply.status, 200) << c.path << ": " << reply.describe();
    EXPECT_EQ(reply.header("content-type"), c.content_type) << c.path;
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print both whole files.
    EXPECT_TRUE(reply.body == expected) << c.path << " differs from " << c.file;
  }
}

// The pages' policy allows scripts and styles from the service's own files only: markup that
// relies on inline code would be blocked in the browser without a word.
TEST_F(AccountPages, ThePageNeedsNothingItsContentSecurityPolicyBlocks) {
  const auto reply = send_request(svc.port(), "GET", "/account/");
  ASSERT_EQ(reply.status, 200) << reply.describe();
  EXPECT_NE(reply.header("content-security-policy").find("default-src 'self'"), std::string::npos)
      << reply.header("content-security-policy");
  const auto& page = reply.body;
  // The negative lookahead flags any <script tag that has no src attribute inside the tag, that
  // is, an inline script.
  EXPECT_FALSE(std::regex_search(page, std::regex("<script(?![^>]*\\ssrc=)", std::regex::icase))) << "an inline script";
  // Also flags style elements, style attributes and on* event-handler attributes, which the policy
  // would block as well.
  EXPECT_FALSE(std::regex_search(page, std::regex("<style|\\sstyle=|\\son[a-z]+=", std::regex::icase)))
      << "an inline style or event handler";
}

TEST_F(AccountPages, TheTokenFormSaysWhatChangingFilesAllows) {
  const auto page = send_request(svc.port(), "GET", "/account/");
  // The exact markup, including the line breaks and indentation of index.html, so reflowing the
  // note in the file fails this test.
  EXPECT_NE(page.body.find("<p id=\"token-write-note\" class=\"note\">\"Change files\" on a device in Full Access "
                           "lets an app\n    change what runs on it, for example through a shell's start-up file "
                           "such as ~/.bashrc. Give\n    it only to an app you would let run commands.</p>"),
            std::string::npos)
      << page.body;
}

// Behind a proxy that serves https, the service itself speaks plain HTTP on loopback; the
// browser still sees an https origin, so the cookies must not travel over anything else.
TEST(SessionCookie, IsSecureWhenThePublicOriginIsHttps) {
  // Only an https public origin makes the cookie Secure; plain http and no origin at all do not.
  for (const auto& [public_origin, secure] : {std::pair<std::string, bool>{"https://kavro.example.org", true},
                                              {"http://kavro.example.org", false},
                                              {"", false}}) {
    // The lambda adjusts the configuration before the service starts, and each iteration gets a
    // fresh service.
    RunningService svc([origin = public_origin](service::Config& config, const std::filesystem::path&) {
      config.public_origin = origin;
    });
    const auto url = svc.service().signin_url();
    const auto cookie = send_request(svc.port(), "GET", url.substr(url.find("/account/signin"))).header("set-cookie");
    ASSERT_TRUE(cookie.starts_with("kavro_session=")) << cookie;
    // The Secure attribute is searched for as "; Secure", the way the attributes follow the
    // cookie's value.
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, secure) << public_origin << ": " << cookie;
  }
}

// public_origin defaults to an https origin, so most cases vary only the address, TLS and the
// insecure flag.
struct ListenCase {
  const char* name;
  std::string address;
  bool tls;
  bool insecure;
  bool allowed;
  std::string public_origin = "https://kavro.example.org";
};

class ListenRule : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenRule, LoopbackOrTlsOrExplicitlyInsecureWithAPublicOrigin) {
  const auto& c = GetParam();
  service::Config config;
  config.address = c.address;
  config.insecure_listen = c.insecure;
  config.public_origin = c.public_origin;
  // A certificate and a key are set together; CertificateWithoutKeyIsRefused shows that one alone
  // is refused.
  if (c.tls) {
    config.tls_certificate = "cert.pem";
    config.tls_key = "key.pem";
  }
  const auto refusal = service::listen_refusal(config);
  // listen_refusal answers an empty string when listening is allowed, and otherwise the reason it
  // is not, which is printed on failure.
  EXPECT_EQ(refusal.empty(), c.allowed) << refusal;
}

// The last argument names each instance after its case, so a failure reports names such as
// AnyWithoutTls.
INSTANTIATE_TEST_SUITE_P(Addresses, ListenRule,
                         ::testing::Values(ListenCase{"Loopback4", "127.0.0.1", false, false, true},
                                           ListenCase{"Loopback6", "::1", false, false, true},
                                           ListenCase{"Localhost", "localhost", false, false, true},
                                           ListenCase{"AnyWithoutTls", "0.0.0.0", false, false, false},
                                           ListenCase{"LanWithoutTls", "192.168.1.5", false, false, false},
                                           ListenCase{"AnyWithTls", "0.0.0.0", true, false, true},
                                           ListenCase{"AnyExplicitlyInsecure", "0.0.0.0", false, true, true},
                                           // Every address handed out would name 0.0.0.0.
                                           ListenCase{"AnyWithoutPublicOrigin", "0.0.0.0", true, false, false, ""},
                                           ListenCase{"Any6WithoutPublicOrigin", "::", true, false, false, ""},
                                           ListenCase{"LanWithoutPublicOrigin", "192.168.1.5", false, true, false, ""},
                                           ListenCase{"LoopbackWithoutPublicOrigin", "127.0.0.1", false, false, true,
                                                      ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListenRuleTls, CertificateWithoutKeyIsRefused) {
  service::Config config;
  config.tls_certificate = "cert.pem";
  EXPECT_FALSE(service::listen_refusal(config).empty());
}

}  // namespace account_test
}  // namespace service_test
