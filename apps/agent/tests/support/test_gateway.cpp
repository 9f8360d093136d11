/*
 * Runs a WebSocket server on a loopback port with its own io_context thread, answering the account
 * and mcp paths in place of the service. Every upgrade request is recorded as a Handshake and
 * either refused with a configured status or accepted. Accepted sockets become GatewayConnection
 * objects queued per path, and each has a reader coroutine that fills its queues of texts and
 * pongs and records its close. The test thread drains these queues under GatewayState's single
 * mutex, woken by its condition variable. Sends are posted as coroutines to the gateway thread and
 * awaited through futures.
 */
#include "support/test_gateway.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cstdio>
#include <future>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace testing_support {
namespace {
// Returns error codes in a tuple instead of throwing, so each read, write and accept checks its
// own error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

// Header names compare case-insensitively byte by byte, so "authorization" matches
// "Authorization".
bool Handshake::has_header(std::string_view name) const {
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) { return same(header.first, name); });
}

// Everything shared between the test's thread and the gateway's thread; one lock for all.
class GatewayState {
 public:
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::mutex mutex;
  std::condition_variable changed;
  // Status to answer per request path; a path with no entry keeps the Handshake's default status.
  std::map<std::string, int, std::less<>> answers;
  // Filled by the gateway thread and drained in arrival order by the test thread; the std::less<>
  // comparator allows lookups by string_view.
  std::map<std::string, std::deque<Handshake>, std::less<>> handshakes;
  std::map<std::string, std::deque<std::shared_ptr<GatewayConnection>>, std::less<>> connections;

  template <class Predicate>
  bool wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Predicate ready) {
    return changed.wait_for(lock, timeout, ready);
  }
};

struct GatewayConnection::Impl {
  explicit Impl(tcp::socket socket) : socket(std::move(socket)) {}
  websocket::stream<tcp::socket> socket;
  std::mutex send_mutex;  // one blocking send at a time
  // texts is consumed by next_text and wait_result, while all_texts keeps every message,
  // heartbeats included, for later inspection.
  std::deque<std::string> texts;
  std::vector<std::string> all_texts;
  std::deque<std::string> pongs;
  std::optional<CloseSeen> closed;
};

GatewayConnection::GatewayConnection(GatewayState* state, Handshake handshake)
    : state_(state), handshake_(std::move(handshake)) {}

namespace {

using Impl = GatewayConnection::Impl;

// Runs one write on the gateway's thread and waits for it.
template <class Write>
bool run_write(GatewayState& state, const std::shared_ptr<Impl>& impl, Write write) {
  // send_mutex keeps one write in flight per connection, since a websocket stream allows only one
  // outstanding write. The write runs on the gateway thread; a timeout after kWait, an error code
  // or an exception all give false.
  std::lock_guard send_lock(impl->send_mutex);
  auto done = asio::co_spawn(
      state.context,
      [impl, write]() -> asio::awaitable<bool> {
        const auto error = co_await write(impl->socket);
        co_return !error;
      },
      asio::use_future);
  if (done.wait_for(kWait) != std::future_status::ready) return false;
  try {
    return done.get();
  } catch (...) {
    return false;
  }
}

// Reads until any error. A close frame records the peer's code and reason when it sent one; any
// other error records a close with close_frame false. Binary messages get a "<binary>" prefix so
// they are visible in the text queues.
asio::awaitable<void> read_session(GatewayState* state, std::shared_ptr<Impl> impl) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [error, bytes] = co_await impl->socket.async_read(buffer, use_tuple);
    (void)bytes;
    // Taken only after the read completes, so the mutex is never held across a suspension.
    std::lock_guard lock(state->mutex);
    if (error) {
      CloseSeen seen;
      seen.close_frame = error == websocket::error::closed;
      if (seen.close_frame && impl->socket.reason().code != websocket::close_code::none) {
        seen.code = static_cast<std::uint16_t>(impl->socket.reason().code);
        seen.reason = std::string(impl->socket.reason().reason.c_str());
      }
      impl->closed = seen;
      state->changed.notify_all();
      co_return;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    if (!impl->socket.got_text()) text = "<binary>" + text;
    impl->texts.push_back(text);
    impl->all_texts.push_back(std::move(text));
    state->changed.notify_all();
  }
}

// Reads one HTTP request and records it. It then either writes a refusal and shuts the socket, or
// completes the upgrade and reads messages until the connection ends.
asio::awaitable<void> serve_client(GatewayState* state, tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_error, bytes] = co_await http::async_read(socket, buffer, request, use_tuple);
  (void)bytes;
  if (read_error) co_return;

  Handshake handshake;
  handshake.target = std::string(request.target());
  for (const auto& field : request) handshake.headers.emplace_back(field.name_string(), field.value());
  handshake.authorization = std::string(request[http::field::authorization]);
  handshake.at = std::chrono::steady_clock::now();
  // The query string is dropped before matching, so "/p?a=1" is handled and recorded as "/p".
  const std::string path = handshake.target.substr(0, handshake.target.find('?'));
  {
    std::lock_guard lock(state->mutex);
    // Unknown paths get 404 whatever answers are configured.
    if (path != kAccountPath && path != kMcpPath) {
      handshake.status = 404;
    } else if (const auto answer = state->answers.find(path); answer != state->answers.end()) {
      handshake.status = answer->second;
    }
    // Refused handshakes are queued too, so a test can check attempts that never became
    // connections.
    state->handshakes[path].push_back(handshake);
    state->changed.notify_all();
  }

  // A request that is not an upgrade is refused with the path's status, even when that status is
  // 101.
  if (handshake.status != 101 || !websocket::is_upgrade(request)) {
    http::response<http::string_body> refusal;
    refusal.version(11);
    refusal.result(static_cast<unsigned>(handshake.status));
    refusal.set(http::field::connection, "close");
    refusal.prepare_payload();
    co_await http::async_write(socket, refusal, use_tuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }

  auto impl = std::make_shared<Impl>(std::move(socket));
  impl->socket.read_message_max(16 * 1024 * 1024);
  // Pongs are queued from the control callback, which runs on the gateway thread during reads. It
  // captures a raw pointer because a shared_ptr stored in impl's own socket would keep impl alive
  // forever.
  impl->socket.control_callback([state, raw = impl.get()](websocket::frame_type kind, std::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(state->mutex);
    raw->pongs.emplace_back(payload);
    state->changed.notify_all();
  });
  auto [accept_error] = co_await impl->socket.async_accept(request, use_tuple);
  if (accept_error) co_return;

  // Queued only after the upgrade succeeds, so next_connection never yields a socket that failed
  // to accept.
  auto connection = std::make_shared<GatewayConnection>(state, handshake);
  connection->impl_ = impl;
  {
    std::lock_guard lock(state->mutex);
    state->connections[path].push_back(connection);
    state->changed.notify_all();
  }
  // This coroutine's impl reference keeps the socket alive until the reader ends.
  co_await read_session(state, impl);
}

// Each client runs in its own detached coroutine so one slow handshake does not hold back
// accepting others; the loop ends on the first accept error.
asio::awaitable<void> accept_clients(GatewayState* state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(use_tuple);
    if (error) co_return;
    asio::co_spawn(state->context, serve_client(state, std::move(socket)), asio::detached);
  }
}

// Both the bare word and its JSON object form count as a heartbeat.
bool is_heartbeat(std::string_view text) { return text == "heartbeat" || text == R"({"type":"heartbeat"})"; }

}  // namespace

// text(true) sets the frame type for this and later writes; each send sets it, so text and binary
// sends can alternate.
bool GatewayConnection::send_text(std::string text) {
  return run_write(*state_, impl_, [text](auto& socket) -> asio::awaitable<boost::system::error_code> {
    socket.text(true);
    auto [error, n] = co_await socket.async_write(asio::buffer(text), use_tuple);
    (void)n;
    co_return error;
  });
}

bool GatewayConnection::send_binary(std::string bytes) {
  return run_write(*state_, impl_, [bytes](auto& socket) -> asio::awaitable<boost::system::error_code> {
    socket.binary(true);
    auto [error, n] = co_await socket.async_write(asio::buffer(bytes), use_tuple);
    (void)n;
    co_return error;
  });
}

// ping_data holds at most 125 bytes; a longer payload throws inside the coroutine, and run_write
// turns that into false.
bool GatewayConnection::send_ping(std::string payload) {
  return run_write(*state_, impl_, [payload](auto& socket) -> asio::awaitable<boost::system::error_code> {
    auto [error] = co_await socket.async_ping(websocket::ping_data(payload.c_str()), use_tuple);
    co_return error;
  });
}

bool GatewayConnection::send_pong(std::string payload) {
  return run_write(*state_, impl_, [payload](auto& socket) -> asio::awaitable<boost::system::error_code> {
    auto [error] = co_await socket.async_pong(websocket::ping_data(payload.c_str()), use_tuple);
    co_return error;
  });
}

// Without a code the close frame carries no reason.
bool GatewayConnection::send_close(std::optional<std::uint16_t> code) {
  return run_write(*state_, impl_, [code](auto& socket) -> asio::awaitable<boost::system::error_code> {
    websocket::close_reason reason;
    if (code) reason.code = *code;
    auto [error] = co_await socket.async_close(reason, use_tuple);
    co_return error;
  });
}

// Shuts down the TCP sending side on the gateway thread without a close frame. It waits for the
// posted handler, so the shutdown has happened by the time it returns; done lives on this stack
// until then.
void GatewayConnection::drop() {
  auto impl = impl_;
  std::promise<void> done;
  asio::post(state_->context, [impl, &done] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl->socket).shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    done.set_value();
  });
  done.get_future().wait();
}

std::optional<std::string> GatewayConnection::next_text(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->wait(lock, timeout, [&] { return !impl_->texts.empty(); })) return std::nullopt;
  auto text = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return text;
}

// Skips heartbeats and recomputes the time left on each round, so the whole call stays within
// timeout; a remainder at or below zero makes next_text check the queue just once.
std::optional<std::string> GatewayConnection::next_message(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto text = next_text(std::max(left, std::chrono::milliseconds(0)));
    if (!text || !is_heartbeat(*text)) return text;
  }
}

std::optional<std::string> GatewayConnection::next_pong(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->wait(lock, timeout, [&] { return !impl_->pongs.empty(); })) return std::nullopt;
  auto payload = std::move(impl_->pongs.front());
  impl_->pongs.pop_front();
  return payload;
}

std::optional<CloseSeen> GatewayConnection::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->wait(lock, timeout, [&] { return impl_->closed.has_value(); })) return std::nullopt;
  return impl_->closed;
}

bool GatewayConnection::is_closed() {
  std::lock_guard lock(state_->mutex);
  return impl_->closed.has_value();
}

std::vector<std::string> GatewayConnection::all_texts() {
  std::lock_guard lock(state_->mutex);
  return impl_->all_texts;
}

// Re-scans all queued texts on each wake, parsing each without exceptions. The fs_result whose id
// matches is removed, and other texts stay queued in order. found stays empty if nothing matches
// before the timeout.
std::optional<nlohmann::json> GatewayConnection::wait_result(std::string_view id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  std::optional<nlohmann::json> found;
  const auto take = [&] {
    for (auto it = impl_->texts.begin(); it != impl_->texts.end(); ++it) {
      auto value = nlohmann::json::parse(*it, nullptr, false);
      if (value.is_object() && value.value("type", "") == "fs_result" && value.contains("id") && value["id"] == id) {
        found = std::move(value);
        impl_->texts.erase(it);
        return true;
      }
    }
    return false;
  };
  state_->wait(lock, timeout, take);
  return found;
}

std::optional<nlohmann::json> GatewayConnection::request(const nlohmann::json& request,
                                                         std::chrono::milliseconds timeout) {
  // The id is read before sending, so the matching fs_result can be picked out from other messages
  // arriving on the same connection.
  const std::string id = request.contains("id") && request["id"].is_string() ? request["id"].get<std::string>() : "";
  if (!send_text(request.dump())) return std::nullopt;
  return wait_result(id, timeout);
}

TestGateway::TestGateway() : state_(std::make_unique<GatewayState>()) {
  // Port 0 lets the system pick a free port, which is read back into port_ for the URLs.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // The accept loop is spawned before run, so the context has work and run does not return at
  // once.
  asio::co_spawn(state_->context, accept_clients(state_.get()), asio::detached);
  thread_ = std::thread([state = state_.get()] { state->context.run(); });
}

TestGateway::~TestGateway() {
  // stop makes run return and leaves pending coroutines unfinished. Connections handed out hold a
  // raw pointer to this state and must not be used after the gateway is destroyed.
  state_->context.stop();
  thread_.join();
}

std::string TestGateway::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Takes effect for handshakes read after this call.
void TestGateway::answer(std::string_view path, int status) {
  std::lock_guard lock(state_->mutex);
  state_->answers[std::string(path)] = status;
}

std::optional<Handshake> TestGateway::next_handshake(std::string_view path, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // operator[] creates an empty queue for an unseen path, so the wait has a queue to watch.
  auto& queue = state_->handshakes[std::string(path)];
  if (!state_->wait(lock, timeout, [&] { return !queue.empty(); })) return std::nullopt;
  auto handshake = std::move(queue.front());
  queue.pop_front();
  return handshake;
}

std::shared_ptr<GatewayConnection> TestGateway::next_connection(std::string_view path,
                                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  auto& queue = state_->connections[std::string(path)];
  if (!state_->wait(lock, timeout, [&] { return !queue.empty(); })) return nullptr;
  auto connection = std::move(queue.front());
  queue.pop_front();
  return connection;
}

// Each id has a UUID shape, with a process-wide atomic counter zero-padded to 12 digits in the
// last group; the third call's id ends in 000000000003. The caller's members are kept, but type,
// id and mode overwrite any of the same name.
nlohmann::json fs_request(std::string_view mode, nlohmann::json members) {
  static std::atomic<unsigned long> counter{0};
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012lu", ++counter);
  nlohmann::json request = std::move(members);
  request["type"] = "fs_request";
  request["id"] = id;
  request["mode"] = mode;
  return request;
}

}  // namespace testing_support
