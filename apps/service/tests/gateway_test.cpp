// The gateway's WebSocket endpoints with a scripted device on the other end: handshake
// refusals, acknowledgments, operation requests and their results, revocation.
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

namespace service_test {
namespace gateway_test {

struct HandshakeCase {
  const char* name;
  const char* path;
  // The credential a case presents: none sends an empty string, and unknown sends the prefix
  // followed by 43 'z' characters, a value no pairing ever issued.
  enum { active, revoked, pending, unknown, none } credential;
  int status;
};

// Each parameter gets its own RunningService, so the pairings and the revocation made in one case
// never carry over into another.
class GatewayHandshake : public ::testing::TestWithParam<HandshakeCase> {
 protected:
  RunningService svc;
};

TEST_P(GatewayHandshake, AnswersByTheCredential) {
  const auto& c = GetParam();
  // Every case pairs two devices, revokes one and starts a pairing that is never approved, so each
  // credential kind is on record whichever one the case presents. A revoke that fails stops the
  // case before it can pass for the wrong reason.
  const auto active = svc.pair("Active");
  const auto revoked = svc.pair("Revoked");
  ASSERT_EQ(post_json(svc.port(), "/api/account/devices/" + revoked.device_id + "/revoke", json::object(), svc.admin())
                .status,
            200);
  const auto pending = svc.start_pairing().value("credential", "");
  // Maps the enum to the credential string; none falls through to the empty string.
  const std::string credential = c.credential == HandshakeCase::active    ? active.credential
                                 : c.credential == HandshakeCase::revoked ? revoked.credential
                                 : c.credential == HandshakeCase::pending ? pending
                                 : c.credential == HandshakeCase::unknown ? "kvr_dev_" + std::string(43, 'z')
                                                                          : "";
  DeviceClient device(svc.port(), c.path, credential);
  EXPECT_EQ(device.handshake_status(), c.status);
  // Only an accepted upgrade (101) leaves a channel to read the "ready" greeting from; a refused
  // handshake has nothing to read.
  if (c.status == 101) {
    EXPECT_EQ(device.read(), "ready");
  }
}

// gtest names each instance by the case's name field, so a failure reads as, for example,
// Credentials/GatewayHandshake.McpRevoked.
INSTANTIATE_TEST_SUITE_P(Credentials, GatewayHandshake,
                         ::testing::Values(HandshakeCase{"AccountActive", kAccountPath, HandshakeCase::active, 101},
                                           HandshakeCase{"McpActive", kMcpPath, HandshakeCase::active, 101},
                                           HandshakeCase{"AccountRevoked", kAccountPath, HandshakeCase::revoked, 401},
                                           HandshakeCase{"McpRevoked", kMcpPath, HandshakeCase::revoked, 401},
                                           HandshakeCase{"NotYetApproved", kAccountPath, HandshakeCase::pending, 401},
                                           HandshakeCase{"UnknownCredential", kMcpPath, HandshakeCase::unknown, 401},
                                           HandshakeCase{"NoAuthorization", kAccountPath, HandshakeCase::none, 401},
                                           HandshakeCase{"OtherPath", "/agent/other", HandshakeCase::active, 404}),
                         [](const auto& info) { return std::string(info.param.name); });

class ServiceGateway : public ::testing::Test {
 protected:
  json devices() {
    return send_request(svc.port(), "GET", "/api/account/devices", "", svc.admin()).json_body()["devices"];
  }
  // Returns a null json when the id is absent, so the value() calls on it fall back to their
  // defaults and the failing assertion prints the row.
  json device_row(const std::string& id) {
    for (const auto& d : devices()) {
      if (d.value("id", "") == id) return d;
    }
    return json();
  }
  // The operation call blocks until the device answers or the service gives up, so it runs on its
  // own thread while the test thread plays the device. The id and body are captured by value, so
  // they outlive the caller's temporaries.
  std::future<HttpReply> fs(const std::string& device_id, const json& body) {
    return std::async(std::launch::async, [this, device_id, body] {
      return post_json(svc.port(), "/api/devices/" + device_id + "/fs", body, svc.admin());
    });
  }

  // A two-second operation time-out, which the silent-device case waits out in real time.
  RunningService svc{std::chrono::seconds(2)};
  // Declared after svc, so it is initialised once the service is running.
  PairedDevice mac = svc.pair("Mac");
};

TEST_F(ServiceGateway, AcknowledgesBothHeartbeatFormsAndRecordsLastSeen) {
  DeviceClient account(svc.port(), kAccountPath, mac.credential);
  DeviceClient mcp(svc.port(), kMcpPath, mac.credential);
  ASSERT_EQ(account.read(), "ready");
  ASSERT_EQ(mcp.read(), "ready");

  // The test clock moves without sleeping. Starting at T, the account heartbeat lands at T+60 and
  // the mcp one at T+65, so the stored times are compared against now minus 65.
  svc.clock().advance(60);
  account.send(R"({"type":"heartbeat"})");
  EXPECT_EQ(account.read(), "pong");
  svc.clock().advance(5);
  // The mcp channel's plain-text heartbeat and the account channel's JSON one both get "pong".
  mcp.send("heartbeat");
  EXPECT_EQ(mcp.read(), "pong");

  const auto row = device_row(mac.device_id);
  EXPECT_EQ(row.value("accountOnline", false), true) << row;
  EXPECT_EQ(row.value("mcpOnline", false), true) << row;
  const auto start = svc.clock().now() - 65;
  EXPECT_EQ(row.value("lastSeenAccount", 0), start + 60) << row;
  EXPECT_EQ(row.value("lastSeenMcp", 0), start + 65) << row;
}

TEST_F(ServiceGateway, SendsOperationRequestsAndMatchesResultsById) {
  DeviceClient mcp(svc.port(), kMcpPath, mac.credential);
  ASSERT_EQ(mcp.read(), "ready");

  auto reply = fs(mac.device_id, {{"mode", "read"}, {"path", "~/notes.txt"}, {"id", "caller-chosen"}});
  // Parsing without exceptions turns bad text into a discarded value, so the assertion below
  // reports it instead of throwing.
  const auto request = json::parse(mcp.read(), nullptr, false);
  ASSERT_TRUE(request.is_object()) << request;
  EXPECT_EQ(request.value("type", ""), "fs_request") << request;
  EXPECT_EQ(request.value("mode", ""), "read") << request;
  EXPECT_EQ(request.value("path", ""), "~/notes.txt") << request;
  const auto id = request.value("id", "");
  // The id must have the UUID version-4 shape, and the caller's "caller-chosen" does not.
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << "the service picks a fresh UUID, whatever the caller sent: " << request;

  // A result for another id is not taken as the answer.
  mcp.send(json{{"type", "fs_result"}, {"id", "00000000-0000-4000-8000-000000000000"}, {"ok", true}}.dump());
  const json result{
      {"type", "fs_result"}, {"id", id}, {"ok", true}, {"data", {{"content", "hello"}, {"path", "/home/u/notes.txt"}}}};
  mcp.send(result.dump());
  // Blocks until the service matches a result. Had the decoy with the other id been taken, the
  // body would lack the data and the next check would fail.
  const auto answer = reply.get();
  EXPECT_EQ(answer.status, 200) << answer.describe();
  EXPECT_EQ(answer.json_body(), result) << answer.describe();
}

TEST_F(ServiceGateway, ReportsBusyOfflineSilentAndDroppedDevices) {
  {
    // Before any channel is open the device counts as offline.
    const auto offline = fs(mac.device_id, {{"mode", "list"}, {"path", "~"}}).get();
    EXPECT_EQ(offline.status, 503) << offline.describe();
    EXPECT_NE(offline.body.find("offline"), std::string::npos) << offline.describe();
  }
  DeviceClient account_only(svc.port(), kAccountPath, mac.credential);
  ASSERT_EQ(account_only.read(), "ready");
  // An account channel alone still leaves the device offline for operations.
  EXPECT_EQ(fs(mac.device_id, {{"mode", "list"}}).get().status, 503) << "operations go only over the mcp channel";

  DeviceClient mcp(svc.port(), kMcpPath, mac.credential);
  ASSERT_EQ(mcp.read(), "ready");
  {
    // The scripted device answers with an ok:false result, and the service turns it into a 409
    // whose body says busy.
    auto reply = fs(mac.device_id, {{"mode", "exec"}, {"command", "sleep 5"}});
    const auto request = json::parse(mcp.read());
    mcp.send(json{{"type", "fs_result"},
                  {"id", request["id"]},
                  {"ok", false},
                  {"error", "Kavro agent is already handling another operation"}}
                 .dump());
    const auto busy = reply.get();
    EXPECT_EQ(busy.status, 409) << busy.describe();
    EXPECT_NE(busy.body.find("busy"), std::string::npos) << busy.describe();
  }
  {
    // The device never answers: the request ends after the service's time-out (2 s here).
    auto reply = fs(mac.device_id, {{"mode", "stat"}, {"path", "~"}});
    // Reading the request first proves it reached the device before the test waits out the
    // time-out.
    EXPECT_EQ(json::parse(mcp.read()).value("mode", ""), "stat");
    const auto silent = reply.get();
    EXPECT_EQ(silent.status, 504) << silent.describe();
  }
  {
    auto reply = fs(mac.device_id, {{"mode", "stat"}, {"path", "~"}});
    EXPECT_EQ(json::parse(mcp.read()).value("mode", ""), "stat");
    // A second mcp channel with the same credential; the request pending on the first one is
    // answered 502.
    auto dropped = std::make_unique<DeviceClient>(svc.port(), kMcpPath, mac.credential);
    // The newer mcp channel replaces the older one, which is closed with the request pending.
    EXPECT_EQ(dropped->read(), "ready");
    const auto answer = reply.get();
    EXPECT_EQ(answer.status, 502) << answer.describe();
  }
  // These checks run with a live channel, so 404 and 400 come from the id and the body, not from
  // the device being offline.
  const auto unknown = fs("no-such-device", {{"mode", "list"}}).get();
  EXPECT_EQ(unknown.status, 404) << unknown.describe();
  const auto no_mode = fs(mac.device_id, {{"path", "~"}}).get();
  EXPECT_EQ(no_mode.status, 400) << no_mode.describe();
}

TEST_F(ServiceGateway, RevocationClosesTheDevicesChannelsAndRefusesItsReturn) {
  // A second device whose channel must survive the first one's revocation.
  const auto other = svc.pair("Other");
  DeviceClient account(svc.port(), kAccountPath, mac.credential);
  DeviceClient mcp(svc.port(), kMcpPath, mac.credential);
  DeviceClient bystander(svc.port(), kAccountPath, other.credential);
  ASSERT_EQ(account.read(), "ready");
  ASSERT_EQ(mcp.read(), "ready");
  ASSERT_EQ(bystander.read(), "ready");

  const auto revoked =
      post_json(svc.port(), "/api/account/devices/" + mac.device_id + "/revoke", json::object(), svc.admin());
  ASSERT_EQ(revoked.status, 200) << revoked.describe();

  // The test expects read to report a closed channel with text starting "<closed".
  EXPECT_TRUE(account.read().starts_with("<closed")) << "account channel stays open";
  EXPECT_TRUE(mcp.read().starts_with("<closed")) << "mcp channel stays open";
  // Fresh handshakes with the revoked credential are refused on both paths.
  EXPECT_EQ(DeviceClient(svc.port(), kAccountPath, mac.credential).handshake_status(), 401);
  EXPECT_EQ(DeviceClient(svc.port(), kMcpPath, mac.credential).handshake_status(), 401);

  bystander.send(R"({"type":"heartbeat"})");
  EXPECT_EQ(bystander.read(), "pong") << "another device is not disturbed";
  const auto row = device_row(mac.device_id);
  // The row stays listed after revocation, marked revoked and with both channels offline.
  EXPECT_EQ(row.value("revoked", false), true) << row;
  EXPECT_EQ(row.value("accountOnline", true), false) << row;
  EXPECT_EQ(row.value("mcpOnline", true), false) << row;
}

}  // namespace gateway_test
}  // namespace service_test
