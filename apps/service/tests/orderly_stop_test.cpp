// The real kavro-service stopped by SIGTERM, as a balancer's instance is: it answers /healthz
// until then, stops accepting, tells its devices it is going away (close 1001, so they connect
// again at once, elsewhere), fails the operation still waiting for a device with a clear error,
// and exits 0 once its channels are closed.
#include "support/service_fixture.hpp"
#include "support/service_process.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <future>
#include <string>

namespace service_test {
namespace orderly_stop_test {

constexpr const char* kHealth = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

PairedDevice pair(ServiceProcess& service) {
  const auto admin = Headers{{"authorization", service.admin_authorization()}};
  const auto started = post_json(service.port(), "/api/desktop/pair/start", {{"name", "Mac"}, {"os", "macos"}});
  EXPECT_EQ(started.status, 200) << started.describe();
  PairedDevice device;
  device.credential = started.json_body().value("credential", "");
  device.user_code = started.json_body().value("userCode", "");
  const auto approved =
      post_json(service.port(), "/api/account/pairings/" + device.user_code + "/approve", json::object(), admin);
  EXPECT_EQ(approved.status, 200) << approved.describe();
  device.device_id = approved.json_body().value("deviceId", "");
  return device;
}

TEST(OrderlyStop, HealthIsOkUntilSigtermThenChannelsGoAwayWaitingCallsFailAndTheProcessExitsZero) {
  ServiceProcess service;
  const auto port = service.port();
  ASSERT_NE(port, 0) << service.log();
  const auto health = send_request(port, "GET", "/healthz");
  EXPECT_EQ(health.status, 200) << health.describe();
  EXPECT_EQ(health.body, "ok\n");

  const auto device = pair(service);
  DeviceClient account(port, kAccountPath, device.credential);
  DeviceClient mcp(port, kMcpPath, device.credential);
  ASSERT_EQ(account.handshake_status(), 101);
  ASSERT_EQ(mcp.handshake_status(), 101);
  ASSERT_EQ(account.read(), "ready");
  ASSERT_EQ(mcp.read(), "ready");

  // A client with a keep-alive connection open before the stop.
  boost::asio::io_context io;
  auto kept = open_connection(io, port);
  EXPECT_EQ(send_raw(*kept, kHealth).status, 200);

  // An operation the device has received and not answered.
  const auto admin = Headers{{"authorization", service.admin_authorization()}};
  auto waiting = std::async(std::launch::async, [&] {
    return post_json(port, "/api/devices/" + device.device_id + "/fs", {{"mode", "stat"}, {"path", "~/a"}}, admin);
  });
  const auto request = json::parse(mcp.read(), nullptr, false);
  ASSERT_EQ(request.value("type", ""), "fs_request") << request.dump();

  service.signal(SIGTERM);
  const auto failed = waiting.get();
  EXPECT_EQ(failed.status, 503) << failed.describe();
  EXPECT_EQ(failed.json_body().value("error", ""), "this service instance is stopping; try again") << failed.describe();

  // The balancer's health check sees the stop at once, and the connection ends after the answer.
  const auto stopping = send_raw(*kept, kHealth);
  EXPECT_EQ(stopping.status, 503) << stopping.describe();
  EXPECT_EQ(stopping.body, "stopping\n");
  EXPECT_EQ(stopping.header("connection"), "close");

  // Nothing new is accepted.
  boost::asio::ip::tcp::socket refused(io);
  boost::system::error_code error;
  refused.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  EXPECT_TRUE(error) << "a new connection was accepted while stopping";

  // Both channels get a going-away close; the service waits for them before it exits.
  EXPECT_EQ(mcp.read().rfind("<closed", 0), 0u);
  EXPECT_EQ(mcp.close_code(), 1001);
  EXPECT_EQ(account.read().rfind("<closed", 0), 0u);
  EXPECT_EQ(account.close_code(), 1001);

  const int status = service.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << service.log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << service.log();
}

}  // namespace orderly_stop_test
}  // namespace service_test
