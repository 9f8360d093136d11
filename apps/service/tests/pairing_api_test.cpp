// The pairing API as the desktop app uses it: start, status, verify; expiry on the service's
// clock; what the database keeps; what survives a restart; the user code's form.
#include "store/secrets.hpp"
#include "support/service_fixture.hpp"

#include <kavro/device_token.hpp>
#include <kavro/pairing_api.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string_view>

namespace service_test {
namespace pairing_api_test {

// Each test gets a fresh fixture and so its own RunningService in svc; its pairings, clock and
// database never carry over to the next test, and the helpers below reduce each pairing or account
// call to a status or a parsed body.
class PairingApi : public ::testing::Test {
 protected:
  // Expects 200 and returns the parsed body. Tests that expect a refusal call post_json on the
  // status path themselves, as StatusRefusesUnknownPairingsAndWrongCredentials does.
  json status_of(const PairedDevice& d) {
    const auto reply =
        post_json(svc.port(), "/api/desktop/pair/status", {{"pairingId", d.pairing_id}, {"credential", d.credential}});
    EXPECT_EQ(reply.status, 200) << reply.describe();
    return reply.json_body();
  }
  // Returns only the status. An empty authorization leaves the header out entirely, which is how
  // the "no header" case is sent, rather than as a header with an empty value.
  int verify(const std::string& authorization) {
    Headers headers{{"content-type", "application/json"}};
    if (!authorization.empty()) headers["authorization"] = authorization;
    return send_request(svc.port(), "POST", "/api/desktop/pair/verify", "{}", headers).status;
  }
  // The action is the last path segment, "approve" or "deny" in these tests, sent with the admin
  // headers from svc.admin().
  HttpReply decide(const std::string& code, const std::string& action) {
    return post_json(svc.port(), "/api/account/pairings/" + code + "/" + action, json::object(), svc.admin());
  }
  // Builds the PairedDevice from the start reply's credential, pairingId and userCode by brace
  // order, with an empty string in the second place; nothing approves it, so it stays pending
  // until a test decides it.
  PairedDevice started() {
    const auto s = svc.start_pairing();
    return {s.value("credential", ""), "", s.value("pairingId", ""), s.value("userCode", "")};
  }

  RunningService svc;
};

// Three starts with the same name and os; the sets filled in the loop must end with three entries
// each, so no pairing id, user code or credential repeats.
TEST_F(PairingApi, StartAnswersAFreshPairingInTheFormTheDesktopChecks) {
  std::set<std::string> ids, codes, credentials;
  for (int i = 0; i < 3; ++i) {
    const auto reply = post_json(svc.port(), "/api/desktop/pair/start", {{"name", "Studio Mac"}, {"os", "macos"}});
    ASSERT_EQ(reply.status, 200) << reply.describe();
    const auto body = reply.json_body();
    ASSERT_TRUE(body.is_object()) << reply.body;
    const auto credential = body.value("credential", "");
    // The pattern leaves out I, O, 0 and 1: letters A–H, J–N and P–Z plus digits 2–9 make 32
    // symbols, in two groups of four.
    EXPECT_TRUE(std::regex_match(body.value("userCode", ""), std::regex("^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$")))
        << reply.body;
    EXPECT_EQ(credential.size(), kavro::device_token_length) << reply.body;
    EXPECT_TRUE(credential.starts_with(kavro::device_token_prefix)) << reply.body;
    // After the prefix come exactly 43 characters of the unpadded base64url alphabet.
    EXPECT_TRUE(
        std::regex_match(credential.substr(kavro::device_token_prefix.size()), std::regex("^[A-Za-z0-9_-]{43}$")))
        << reply.body;
    // 600 is the lifetime that StatusFollowsTheDecisionAndTheClock reaches by advancing the clock.
    EXPECT_EQ(body.value("expiresInSeconds", 0), 600) << reply.body;
    EXPECT_FALSE(body.value("pairingId", "").empty()) << reply.body;
    ids.insert(body.value("pairingId", ""));
    codes.insert(body.value("userCode", ""));
    credentials.insert(credential);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(codes.size(), 3u);
  EXPECT_EQ(credentials.size(), 3u);
}

// name becomes the test's suffix through the generator at the end of the instantiation; body is
// sent byte for byte.
struct BadStart {
  const char* name;
  std::string body;
};

class PairStartRefusals : public ::testing::TestWithParam<BadStart> {
 protected:
  RunningService svc;
};

// The content type is always JSON, so each 400 comes from the body itself.
TEST_P(PairStartRefusals, AnswerBadRequest) {
  const auto reply = send_request(svc.port(), "POST", "/api/desktop/pair/start", GetParam().body,
                                  {{"content-type", "application/json"}});
  EXPECT_EQ(reply.status, 400) << reply.describe();
}

// The seven bodies cover text that is not JSON, an array, a missing, non-string or empty name, a
// 201-character name and a line feed in the name. Each name must be a valid test name, so letters
// and digits only.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PairStartRefusals,
    ::testing::Values(BadStart{"NotJson", "{name"}, BadStart{"NotAnObject", "[\"Mac\",\"macos\"]"},
                      BadStart{"NoName", R"({"os":"macos"})"}, BadStart{"NameNotString", R"({"name":5,"os":"macos"})"},
                      BadStart{"EmptyName", R"({"name":"","os":"macos"})"},
                      BadStart{"NameTooLong", json{{"name", std::string(201, 'x')}, {"os", "macos"}}.dump()},
                      BadStart{"ControlCharacterInName", R"({"name":"a\nb","os":"macos"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingApi, StatusFollowsTheDecisionAndTheClock) {
  const auto pending = started();
  auto state = status_of(pending);
  // The default of true makes a missing field fail this check instead of passing as false.
  EXPECT_EQ(state.value("approved", true), false) << state;
  EXPECT_FALSE(state.contains("deviceId")) << state;

  const auto approved = svc.pair("Approved Mac");
  state = status_of(approved);
  EXPECT_EQ(state.value("approved", false), true) << state;
  EXPECT_EQ(state.value("deviceId", ""), approved.device_id) << state;
  // The email is taken from the reply, so it belongs to the owner who approved, not to the pairing
  // request.
  EXPECT_EQ(state.value("email", ""), "owner@example.test") << state;

  const auto denied = started();
  ASSERT_EQ(decide(denied.user_code, "deny").status, 200);
  state = status_of(denied);
  EXPECT_EQ(state.value("approved", true), false) << state;
  EXPECT_EQ(state.value("status", ""), "denied") << state;
  // A decided pairing answers 409 to any later decision.
  EXPECT_EQ(decide(denied.user_code, "approve").status, 409) << "a denied pairing stays denied";

  // 600 seconds later the pending one has expired and can no longer be approved.
  svc.clock().advance(599);
  // At 599 seconds it is still pending; the one more second below reaches exactly 600, so expiry
  // happens at the full lifetime.
  EXPECT_EQ(status_of(pending).value("status", ""), "pending");
  svc.clock().advance(1);
  state = status_of(pending);
  EXPECT_EQ(state.value("approved", true), false) << state;
  EXPECT_EQ(state.value("status", ""), "expired") << state;
  const auto late = decide(pending.user_code, "approve");
  // 410 marks an expired code. Its credential never became a device, so verify answers 401.
  EXPECT_EQ(late.status, 410) << late.describe();
  EXPECT_EQ(verify("Bearer " + pending.credential), 401);
  // An approval stays valid after its pairing's lifetime.
  EXPECT_EQ(status_of(approved).value("approved", false), true);
}

TEST_F(PairingApi, StatusRefusesUnknownPairingsAndWrongCredentials) {
  const auto a = started();
  const auto b = started();
  // A wrong credential and an unknown id both answer 404, while a malformed body answers 400.
  struct Case {
    const char* name;
    json body;
    int status;
  } cases[] = {
      {"credential of another pairing", {{"pairingId", a.pairing_id}, {"credential", b.credential}}, 404},
      {"unknown pairing", {{"pairingId", "00000000-0000-4000-8000-000000000000"}, {"credential", a.credential}}, 404},
      {"credential missing", {{"pairingId", a.pairing_id}}, 400},
      {"pairing id not a string", {{"pairingId", 7}, {"credential", a.credential}}, 400},
  };
  for (const auto& c : cases) {
    const auto reply = post_json(svc.port(), "/api/desktop/pair/status", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.describe();
    // Absence of approved counts as passing; a true value in any refusal fails.
    EXPECT_FALSE(reply.json_body().value("approved", false)) << c.name;
  }
}

TEST_F(PairingApi, VerifyAnswersByTheCredentialsState) {
  const auto active = svc.pair("Active");
  const auto revoked = svc.pair("Revoked");
  const auto pending = started();
  ASSERT_EQ(post_json(svc.port(), "/api/account/devices/" + revoked.device_id + "/revoke", json::object(), svc.admin())
                .status,
            200);
  // A revoked device answers 403, while a credential that never became a device answers 401, and
  // the Bearer scheme matches in any case. The altered credential keeps the first 50 characters
  // and appends A, or B when the last is already A, so the appended character never equals the
  // original final one.
  struct Case {
    const char* name;
    std::string authorization;
    int status;
  } cases[] = {
      {"active device", "Bearer " + active.credential, 200},
      {"revoked device", "Bearer " + revoked.credential, 403},
      {"pairing not yet approved", "Bearer " + pending.credential, 401},
      {"unknown credential", "Bearer kvr_dev_" + std::string(43, 'A'), 401},
      {"credential with one character changed",
       "Bearer " + active.credential.substr(0, 50) + (active.credential.back() == 'A' ? "B" : "A"), 401},
      {"no header", "", 401},
      {"other scheme", "Basic " + active.credential, 401},
      {"scheme in lower case", "bearer " + active.credential, 200},
      {"scheme in capitals", "BEARER " + active.credential, 200},
      {"scheme without a credential", "Bearer ", 401},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.authorization), c.status) << c.name;
}

// Each kind of state is created before the restart: an active device, a revoked one and an
// undecided pairing.
TEST_F(PairingApi, DevicesPairingsAndRevocationsSurviveARestart) {
  const auto kept = svc.pair("Kept");
  const auto revoked = svc.pair("Gone");
  const auto pending = started();
  ASSERT_EQ(post_json(svc.port(), "/api/account/devices/" + revoked.device_id + "/revoke", json::object(), svc.admin())
                .status,
            200);

  svc.restart();

  EXPECT_EQ(verify("Bearer " + kept.credential), 200);
  EXPECT_EQ(verify("Bearer " + revoked.credential), 403);
  EXPECT_EQ(status_of(kept).value("deviceId", ""), kept.device_id);
  EXPECT_EQ(status_of(pending).value("status", ""), "pending");
  const auto approved = decide(pending.user_code, "approve");
  EXPECT_EQ(approved.status, 200) << approved.describe();
  EXPECT_EQ(verify("Bearer " + pending.credential), 200);
  const auto list = send_request(svc.port(), "GET", "/api/account/devices", "", svc.admin()).json_body();
  // Three devices: the kept one, the revoked one, which stays listed, and the pairing approved
  // after the restart.
  EXPECT_EQ(list["devices"].size(), 3u) << list;
}

TEST_F(PairingApi, TheDatabaseKeepsNoCredentialInTheClear) {
  const auto device = svc.pair();
  const auto pending = started();
  svc.restart();  // checkpoints the write-ahead log into the database file
  const auto data = svc.folder() / "data";
  // Each file directly in the data folder is read whole and searched for both credentials and for
  // the token prefix itself.
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(device.credential), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(pending.credential), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(kavro::device_token_prefix), std::string::npos) << entry.path();
  }
  // Masking with the group and others bits keeps only those bits; none means the owner alone has
  // access.
  const auto mode = std::filesystem::status(data / "kavro.db").permissions();
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST(UserCode, IsExactlyTwoGroupsOfFourFromTheUnambiguousSymbols) {
  struct Case {
    const char* name;
    std::string code;
    bool accepted;
  };
  // The NUL case builds the string with an explicit length of 9, so the NUL is kept inside it
  // rather than ending a C string there.
  const Case cases[] = {
      {"letters and digits", "K7QM-2XHD", true},
      {"first and last symbols", "AAAA-9999", true},
      {"every other symbol", "BCDE-FGHJ", true},
      {"letter I, read as 1", "KIQM-2XHD", false},
      {"letter O, read as 0", "K7QM-2XHO", false},
      {"digit 0", "K0QM-2XHD", false},
      {"digit 1", "K7QM-2XH1", false},
      {"lower case", "k7qm-2xhd", false},
      {"one lower-case letter", "K7qM-2XHD", false},
      {"without hyphen", "K7QM2XHD", false},
      {"another separator", "K7QM_2XHD", false},
      {"hyphen in the wrong place", "K7Q-M2XHD", false},
      {"three and four", "K7Q-2XHD", false},
      {"four and five", "K7QM-2XHDA", false},
      {"two hyphens", "K7QM--XHD", false},
      {"leading space", " K7QM-2XHD", false},
      {"final line feed", "K7QM-2XHD\n", false},
      {"NUL inside", std::string("K7QM-2X\0D", 9), false},
      {"a byte beyond ASCII", "K7QM-2XH\xC4", false},
      {"empty", "", false},
  };
  // is_user_code must accept only the exact form that start answers, with no trimming or case
  // folding.
  for (const auto& c : cases) EXPECT_EQ(kavro::is_user_code(c.code), c.accepted) << c.name;
}

TEST(UserCode, TheServiceMakesEverySymbolAndOnlyCodesTheCheckAccepts) {
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto code = secrets::new_user_code();
    ASSERT_TRUE(kavro::is_user_code(code)) << code;
    seen.insert(code.begin(), code.end());
  }
  // The hyphen is dropped because it is not a symbol. A std::set of char iterates in ascending
  // order, so the digits come before the capitals, as in the expected string.
  seen.erase('-');
  // 16,000 symbols drawn: each of the 32 appears unless the draw is broken.
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "23456789ABCDEFGHJKLMNPQRSTUVWXYZ");
}

TEST_F(PairingApi, TheAccountApiKnowsAPendingCodeOnlyInItsExactForm) {
  const auto pending = started();
  std::string lower = pending.user_code;
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower case, a code containing I, and one symbol too many all answer 404 with "unknown code";
  // only the exact form below answers 200.
  for (const auto& code : {lower, std::string("KIQM-2XHD"), pending.user_code + "A"}) {
    const auto reply = send_request(svc.port(), "GET", "/api/account/pairings/" + code, "", svc.admin());
    EXPECT_EQ(reply.status, 404) << code << ": " << reply.describe();
    EXPECT_EQ(reply.json_body().value("error", ""), "unknown code") << code;
  }
  EXPECT_EQ(send_request(svc.port(), "GET", "/api/account/pairings/" + pending.user_code, "", svc.admin()).status, 200);
}

// The development pairing tool speaks the pairing API from JavaScript, with its own copy of the
// paths.
TEST(PairingTool, UsesThePathsTheServiceServes) {
  std::ifstream in(KAVRO_DEV_PAIR_TOOL);
  const std::string tool((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty result means the file at KAVRO_DEV_PAIR_TOOL could not be read, and the assertion
  // stops the test there.
  ASSERT_FALSE(tool.empty()) << "cannot read " << KAVRO_DEV_PAIR_TOOL;
  struct Case {
    const char* constant;
    std::string_view path;
  };
  for (const auto& c : {Case{"START_PATH", kavro::pairing_start_path}, Case{"STATUS_PATH", kavro::pairing_status_path},
                        Case{"VERIFY_PATH", kavro::pairing_verify_path}}) {
    std::smatch found;
    // Only the form const NAME = '...'; with single quotes matches; group 1 is the path, which
    // must equal the library's constant.
    ASSERT_TRUE(std::regex_search(tool, found, std::regex(std::string("const ") + c.constant + " = '([^']*)';")))
        << c.constant << " missing from " << KAVRO_DEV_PAIR_TOOL;
    EXPECT_EQ(found[1].str(), c.path) << c.constant;
  }
}

}  // namespace pairing_api_test
}  // namespace service_test
