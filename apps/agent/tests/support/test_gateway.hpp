#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// How long the waiting helpers wait by default: long enough for a sanitizer build.
inline constexpr std::chrono::milliseconds kWait{15000};

inline constexpr std::string_view kAccountPath = "/agent/ws";
inline constexpr std::string_view kMcpPath = "/beta/agent/ws";

// One opening handshake as the gateway saw it, refused or accepted.
struct Handshake {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string authorization;                                 // empty when absent
  int status = 101;                                          // what the gateway answered
  std::chrono::steady_clock::time_point at;

  bool has_header(std::string_view name) const;  // case-insensitive
};

// How the agent ended a session, as seen by the gateway.
struct CloseSeen {
  bool close_frame = false;           // false: the connection was dropped without one
  std::optional<std::uint16_t> code;  // absent: a close frame without status code
  std::string reason;
};

class GatewayState;

// One accepted WebSocket session. Sending blocks until the frame is written; everything the
// agent sends is recorded and can be awaited. Belongs to its TestGateway and must not outlive it.
class GatewayConnection {
 public:
  GatewayConnection(GatewayState* state, Handshake handshake);
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;

  const Handshake& handshake() const { return handshake_; }

  bool send_text(std::string text);
  bool send_binary(std::string bytes);
  bool send_ping(std::string payload);
  bool send_pong(std::string payload);
  bool send_close(std::optional<std::uint16_t> code = std::nullopt);
  // Ends the TCP stream without a close frame. The socket still reads what the agent sends, so
  // the agent meets the end of the stream and never a reset: a reset could fail a heartbeat write
  // before the read notices, which is a different failure.
  void drop();

  // The next text the agent sent (heartbeats included), in order.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = kWait);
  // The next text other than a heartbeat of either channel.
  std::optional<std::string> next_message(std::chrono::milliseconds timeout = kWait);
  std::optional<std::string> next_pong(std::chrono::milliseconds timeout = kWait);
  std::optional<CloseSeen> wait_closed(std::chrono::milliseconds timeout = kWait);
  bool is_closed();
  // Every text received so far, including those already taken.
  std::vector<std::string> all_texts();

  // The "fs_result" for `id`, taken out of the texts received; other texts stay.
  std::optional<nlohmann::json> wait_result(std::string_view id, std::chrono::milliseconds timeout = kWait);
  // Sends `request` and waits for its "fs_result" (matched by its `id`).
  std::optional<nlohmann::json> request(const nlohmann::json& request, std::chrono::milliseconds timeout = kWait);

  // Internal: called from the gateway's thread.
  struct Impl;
  std::shared_ptr<Impl> impl_;

 private:
  GatewayState* state_;
  Handshake handshake_;
};

// A scripted gateway on 127.0.0.1 (ephemeral port) serving both channel paths. It accepts
// every handshake unless told to refuse a path with a status.
class TestGateway {
 public:
  TestGateway();
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  unsigned short port() const { return port_; }
  std::string url(std::string_view path) const;
  std::string account_url() const { return url(kAccountPath); }
  std::string mcp_url() const { return url(kMcpPath); }

  // Answers later handshakes on `path` with `status` (101 accepts again).
  void answer(std::string_view path, int status);

  // The next handshake on `path`, whatever it was answered with.
  std::optional<Handshake> next_handshake(std::string_view path, std::chrono::milliseconds timeout = kWait);
  // The next accepted session on `path`.
  std::shared_ptr<GatewayConnection> next_connection(std::string_view path, std::chrono::milliseconds timeout = kWait);

 private:
  std::unique_ptr<GatewayState> state_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A request object with a fresh valid id: {"type":"fs_request","id":...,"mode":mode, members...}.
nlohmann::json fs_request(std::string_view mode, nlohmann::json members = nlohmann::json::object());

}  // namespace testing_support
