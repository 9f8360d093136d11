// The service's limits, each reached on purpose: what the caller gets, and that the service
// goes on serving everyone else.
#include "http/json_limit.hpp"
#include "http/rate_limit.hpp"
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace service_test {
namespace limits_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// nested(2) gives "[[1]]", a depth of 2.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A POST from a chosen loopback address, so one test can be several peers.
HttpReply post_from(const std::string& source, unsigned short port, const std::string& target, const json& body) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  // Port 0 lets the system choose the local port; the bound source address is the peer the service
  // rate-limits by.
  socket.bind({asio::ip::make_address(source), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // Version 11 is HTTP/1.1 in Beast; prepare_payload then sets Content-Length from the body.
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = body.dump();
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  HttpReply reply;
  reply.status = response.result_int();
  reply.body = response.body();
  // An empty string when the response has no Retry-After.
  reply.headers["retry-after"] = std::string(response[http::field::retry_after]);
  return reply;
}

json device_row(RunningService& svc, const std::string& id) {
  const auto devices = send_request(svc.port(), "GET", "/api/account/devices", "", svc.admin()).json_body()["devices"];
  for (const auto& d : devices) {
    if (d.value("id", "") == id) return d;
  }
  return json();
}

// --- JSON nesting -------------------------------------------------------------------------

struct DepthCase {
  const char* name;
  std::string text;
  service::JsonError error;
};

class JsonDepth : public ::testing::TestWithParam<DepthCase> {};

// Calls parse_json directly, without HTTP, so only the depth rule is tested.
TEST_P(JsonDepth, RefusesOnlyWhatIsNestedTooDeep) {
  const auto& c = GetParam();
  const auto parsed = service::parse_json(c.text);
  EXPECT_EQ(parsed.error, c.error) << c.text;
}

// 16 arrays and 17 objects make 33 levels, refused even though never closed. Brackets inside
// strings, including after an escaped quote, do not count. Two siblings of 31 sit at 32. Leading
// "]]]]" must not lower the count, or 33 would look like 29.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonDepth,
    ::testing::Values(
        DepthCase{"AtTheLimit", nested(32), service::JsonError::none},
        DepthCase{"OneBeyond", nested(33), service::JsonError::too_deep},
        DepthCase{"ObjectsCountToo", std::string(16, '[') + std::string(17, '{') + "}", service::JsonError::too_deep},
        DepthCase{"BracketsInStringsDoNotCount", "[\"" + std::string(100, '[') + "\"]", service::JsonError::none},
        DepthCase{"EscapedQuoteKeepsTheString", "[\"\\\"" + std::string(100, '{') + "\"]", service::JsonError::none},
        DepthCase{"SiblingsDoNotAddUp", "[" + nested(31) + "," + nested(31) + "]", service::JsonError::none},
        DepthCase{"StrayClosersHideNothing", "]]]]" + nested(33), service::JsonError::too_deep},
        DepthCase{"Malformed", "{\"a\":", service::JsonError::malformed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonDepthOverHttp, EveryJsonRouteAnswers400) {
  RunningService svc;
  // Wrapped in {"a":...}, 40 arrays make 41 levels on every route.
  const auto deep = nested(40);
  for (const auto& [target, headers] : std::vector<std::pair<std::string, Headers>>{
           {"/api/desktop/pair/start", {}}, {"/api/desktop/pair/status", {}}, {"/api/devices/any/fs", svc.admin()}}) {
    Headers all = headers;
    all["content-type"] = "application/json";
    const auto reply = send_request(svc.port(), "POST", target, "{\"a\":" + deep + "}", all);
    EXPECT_EQ(reply.status, 400) << target << ": " << reply.describe();
    EXPECT_EQ(reply.json_body().value("error", ""), "JSON nested deeper than 32 levels")
        << target << ": " << reply.describe();
  }
  // json::parse makes real arrays: 30 of them inside the request object give 31 levels, which is
  // accepted.
  const auto shallow = post_json(svc.port(), "/api/desktop/pair/start",
                                 {{"name", "Mac"}, {"os", "macos"}, {"extra", json::parse(nested(30))}});
  EXPECT_EQ(shallow.status, 200) << shallow.describe();
}

TEST(JsonDepthOverGateway, ADeviceSendingTooDeepAJsonIsClosed) {
  RunningService svc;
  const auto mac = svc.pair("Mac");
  DeviceClient mcp(svc.port(), kMcpPath, mac.credential);
  ASSERT_EQ(mcp.read(), "ready");
  // Within the limit an unknown message is only ignored.
  mcp.send(nested(32));
  // The pong proves the 32-deep message before it was read and ignored, not fatal.
  mcp.send("heartbeat");
  ASSERT_EQ(mcp.read(), "pong");

  // Data 40 deep inside the message object makes 42 levels, so the service closes the channel.
  mcp.send(json{{"type", "fs_result"}, {"id", "x"}, {"data", json::parse(nested(40))}}.dump());
  EXPECT_TRUE(mcp.read().starts_with("<closed")) << "the channel stays open";
  // Polls until the row shows the channel offline; the default of true keeps polling while the row
  // is missing.
  EXPECT_TRUE(eventually([&] { return !device_row(svc, mac.device_id).value("mcpOnline", true); }));
}

// --- Pairing: pending cap and per-peer rate -----------------------------------------------

TEST(PairStartRate, EachPeerGetsABurstThen429WithRetryAfter) {
  RunningService svc;
  const json body{{"name", "Mac"}, {"os", "macos"}};
  for (int i = 0; i < 10; ++i) {
    const auto reply = post_from("127.0.0.1", svc.port(), "/api/desktop/pair/start", body);
    ASSERT_EQ(reply.status, 200) << "start " << i << ": " << reply.describe();
  }
  const auto refused = post_from("127.0.0.1", svc.port(), "/api/desktop/pair/start", body);
  EXPECT_EQ(refused.status, 429) << refused.describe();
  // Ten starts empty the peer's bucket; the eleventh is refused and told to retry after 6 seconds.
  EXPECT_EQ(refused.header("retry-after"), "6") << refused.describe();

  const auto other_peer = post_from("127.0.0.2", svc.port(), "/api/desktop/pair/start", body);
  EXPECT_EQ(other_peer.status, 200) << "another address has a bucket of its own: " << other_peer.describe();

  // After 6 test seconds one start passes and the next is refused again.
  svc.clock().advance(6);
  const auto later = post_from("127.0.0.1", svc.port(), "/api/desktop/pair/start", body);
  EXPECT_EQ(later.status, 200) << later.describe();
  EXPECT_EQ(post_from("127.0.0.1", svc.port(), "/api/desktop/pair/start", body).status, 429)
      << "one token came back, not a new burst";
}

struct PeerKeyCase {
  const char* name;
  const char* peer;
  const char* key;
};

class PeerKey : public ::testing::TestWithParam<PeerKeyCase> {};

TEST_P(PeerKey, CountsByAddressAndIpv6ByPrefix) {
  // Ports are dropped, IPv6 peers are grouped by /64, IPv4-mapped addresses become IPv4, and
  // unparsable text is kept as it is.
  EXPECT_EQ(service::PeerRateLimiter::peer_key(GetParam().peer), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerKey,
    ::testing::Values(PeerKeyCase{"Ipv4", "192.0.2.7:51234", "192.0.2.7"},
                      PeerKeyCase{"Ipv6SameSlash64", "2001:db8:1:2:aaaa:bbbb:cccc:dddd:443", "2001:db8:1:2::/64"},
                      PeerKeyCase{"Ipv6OtherHostSamePrefix", "2001:db8:1:2::9:80", "2001:db8:1:2::/64"},
                      PeerKeyCase{"Ipv4Mapped", "::ffff:192.0.2.7:80", "192.0.2.7"},
                      PeerKeyCase{"Unknown", "unknown peer", "unknown peer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PairStartRate, TheTableOfPeersStaysBounded) {
  service::PeerRateLimiter limiter(2, 10, 3);
  // take returns 0 when the request is allowed. Here a table of three peers fills at time 100, and
  // the fourth peer gets a positive wait.
  EXPECT_EQ(limiter.take("10.0.0.1:1", 100), 0);
  EXPECT_EQ(limiter.take("10.0.0.2:1", 100), 0);
  EXPECT_EQ(limiter.take("10.0.0.3:1", 100), 0);
  EXPECT_GT(limiter.take("10.0.0.4:1", 100), 0) << "a full table refuses newcomers";
  // Ten seconds later every bucket is full again and its peer is forgotten.
  EXPECT_EQ(limiter.take("10.0.0.4:1", 110), 0);
}

TEST(PendingPairings, AtTheCapStartIsRefusedUntilOneIsDecided) {
  RunningService svc(
      [](service::Config& config, const std::filesystem::path&) { config.limits.max_pending_pairings = 3; });
  std::vector<json> started;
  for (int i = 0; i < 3; ++i) started.push_back(svc.start_pairing());
  const auto refused = post_json(svc.port(), "/api/desktop/pair/start", {{"name", "Mac"}, {"os", "macos"}});
  EXPECT_EQ(refused.status, 429) << refused.describe();
  EXPECT_FALSE(refused.header("retry-after").empty()) << refused.describe();

  // Denying by user code decides the first pairing and frees one place under the cap.
  const auto denied = post_json(svc.port(), "/api/account/pairings/" + started[0].value("userCode", "") + "/deny",
                                json::object(), svc.admin());
  ASSERT_EQ(denied.status, 200) << denied.describe();
  EXPECT_EQ(post_json(svc.port(), "/api/desktop/pair/start", {{"name", "Mac"}, {"os", "macos"}}).status, 200);

  // Expired pairings no longer count.
  svc.clock().advance(601);
  // At the cap of 3, these three starts fit only if the three still pending (two from the first
  // round, one after the deny) have expired.
  for (int i = 0; i < 3; ++i) svc.start_pairing();
}

// --- Connections --------------------------------------------------------------------------

TEST(ConnectionCap, AtTheCapNewClientsWaitUntilAConnectionCloses) {
  // A cap of two connections, which the two device channels fill.
  RunningService svc([](service::Config& config, const std::filesystem::path&) { config.limits.max_connections = 2; });
  const auto mac = svc.pair("Mac");
  auto account = std::make_unique<DeviceClient>(svc.port(), kAccountPath, mac.credential);
  ASSERT_EQ(account->read(), "ready");
  DeviceClient mcp(svc.port(), kMcpPath, mac.credential);
  ASSERT_EQ(mcp.read(), "ready");
  // Waits until the service has paused accepting, so the next client cannot slip in.
  ASSERT_TRUE(eventually([&] { return svc.service().accept_paused(); }))
      << svc.service().open_connections() << " connections open";

  // A third client on another thread, since its request blocks while the listener is paused.
  auto waiting = std::async(std::launch::async, [&] { return send_request(svc.port(), "GET", "/"); });
  // The listener is paused, so the request cannot have been read yet.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(svc.service().open_connections(), 2u);

  // Closing the account channel frees a place; the waiting GET is then read and answered 303.
  account.reset();
  const auto reply = waiting.get();
  EXPECT_EQ(reply.status, 303) << reply.describe();
  mcp.send("heartbeat");
  EXPECT_EQ(mcp.read(), "pong") << "the devices already connected were served all along";
}

// --- Outgoing queues ----------------------------------------------------------------------

TEST(OutgoingQueue, ADeviceThatNeverReadsCostsOneOperationAtATimeAndABoundedLine) {
  RunningService svc([](service::Config& config, const std::filesystem::path&) {
    // 256 KiB of outgoing queue per channel, half of one write request's 512 KiB content.
    config.limits.ws_queue_bytes = 256 * 1024;
    // The exact count of busy answers below needs every request in the line before the first
    // operation's time is up (which frees a place): ample time for a loaded machine.
    config.fs_timeout = std::chrono::seconds(10);
  });
  const auto mac = svc.pair("Mac");
  // Never read from this device: operations go to it one at a time and pile up in the socket
  // buffers and the service's outgoing queue until its bound drops the channel; the others
  // wait in the device's line, which is bounded.
  DeviceClient mcp(svc.port(), kMcpPath, mac.credential);
  ASSERT_TRUE(eventually([&] { return device_row(svc, mac.device_id).value("mcpOnline", false); }));

  // A 512 KiB write fills the queue bound in one request.
  const std::string padding(512 * 1024, 'x');
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 24; ++i) {
    // Captures by reference; every future is read below while padding and svc are still alive.
    replies.push_back(std::async(std::launch::async, [&] {
      return post_json(svc.port(), "/api/devices/" + mac.device_id + "/fs",
                       {{"mode", "write"}, {"path", "~/big.txt"}, {"content", padding}}, svc.admin());
    }));
  }
  int busy = 0;
  for (auto& reply : replies) {
    const auto answer = reply.get();
    // 409 beyond the line's bound; 504 for those that waited out their time, 502 for one
    // waiting when the device was dropped, 503 for those sent after.
    EXPECT_TRUE(answer.status == 409 || answer.status == 502 || answer.status == 503 || answer.status == 504)
        << answer.describe();
    if (answer.status == 409) ++busy;
  }
  // Of 24 requests one is in flight and kMaxWaiting wait in the line, so every other one must be
  // refused busy.
  EXPECT_EQ(busy, 24 - 1 - static_cast<int>(service::DeviceQueue::kMaxWaiting));

  // The device may come back; a reading device is served as before.
  DeviceClient again(svc.port(), kMcpPath, mac.credential);
  // A new channel after the drop is greeted as usual.
  EXPECT_EQ(again.read(), "ready");
}

// --- Last seen ----------------------------------------------------------------------------

TEST(LastSeen, HeartbeatsAreStoredAtMostEveryThirtySecondsAndOnClose) {
  RunningService svc;
  const auto mac = svc.pair("Mac");
  const auto start = svc.clock().now();
  auto account = std::make_unique<DeviceClient>(svc.port(), kAccountPath, mac.credential);
  ASSERT_EQ(account->read(), "ready");
  const auto heartbeat = [&] {
    account->send(R"({"type":"heartbeat"})");
    ASSERT_EQ(account->read(), "pong");
  };
  const auto stored = [&] { return device_row(svc, mac.device_id).value("lastSeenAccount", 0); };
  // Connecting stores the time at once, so the stored value starts equal to start.
  EXPECT_EQ(stored(), start);

  // At start+10 only 10 s have passed since the last write, so nothing is stored.
  svc.clock().advance(10);
  heartbeat();
  EXPECT_EQ(stored(), start) << "a heartbeat 10 s after the last write is kept in memory only";
  EXPECT_TRUE(device_row(svc, mac.device_id).value("accountOnline", false));

  // At start+30 it has been 30 s, so the heartbeat is written.
  svc.clock().advance(20);
  heartbeat();
  EXPECT_EQ(stored(), start + 30);

  // At start+40 only 10 s have passed since start+30, so the value stays in memory until the close
  // writes start+40.
  svc.clock().advance(10);
  heartbeat();
  EXPECT_EQ(stored(), start + 30);
  account.reset();
  ASSERT_TRUE(eventually([&] { return !device_row(svc, mac.device_id).value("accountOnline", true); }));
  EXPECT_EQ(stored(), start + 40) << "the last heartbeat is written when the channel closes";
}

}  // namespace limits_test
}  // namespace service_test
