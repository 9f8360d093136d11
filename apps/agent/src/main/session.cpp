#include "main/session.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "connection_status.hpp"
#include "json_depth.hpp"
#include "json_text.hpp"
#include "main/clock.hpp"
#include "main/interrupt.hpp"
#include "main/log.hpp"
#include "main/platform.hpp"
#include "main/tls.hpp"
#include "operations/dispatch.hpp"
#include "operations/messages.hpp"
#include "operations/response.hpp"
#include "test_fs.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr long kHeartbeatSeconds = 10;
// The whole opening (resolve, connect, TLS, upgrade) of a session, in agent seconds.
constexpr long kOpeningSeconds = 30;
constexpr std::size_t kWriteBufferBytes = 128 * 1024;
// A read buffer larger than this is let go after its message.
constexpr std::size_t kKeptReadBufferBytes = 128 * 1024;
constexpr std::string_view kBusyMessage = "Kavro agent is already handling another operation";

// Events that end one round of the session loop.
struct Interrupted {};
struct HeartbeatTick {};
struct OperationResult {
  std::string text;
  bool large_request = false;  // its request was a large message
};
struct TextFrame {
  std::string text;
};
struct PingFrame {};
struct UnexpectedFrame {};  // binary, unsolicited pong
struct ReadEnded {};        // close frame, read error, end of stream
using Event = std::variant<Interrupted, HeartbeatTick, OperationResult, TextFrame, PingFrame, UnexpectedFrame, ReadEnded>;

// The session's inbox: everything that can happen to it, in arrival order. Touched only on the
// session's strand. A waiting loop is resumed straight from `push`, without a round through the
// scheduler; `push_later` resumes it only after the caller has returned.
class EventQueue {
 public:
  explicit EventQueue(const asio::any_io_executor& executor) : executor_(executor) {}

  void push(Event event) {
    items_.push_back(std::move(event));
    wake(true);
  }

  void push_later(Event event) {
    items_.push_back(std::move(event));
    wake(false);
  }

  asio::awaitable<Event> pop() {
    if (items_.empty()) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](asio::any_completion_handler<void()> handler) { waiter_.emplace(std::move(handler)); },
          asio::use_awaitable);
    }
    Event event = std::move(items_.front());
    items_.pop_front();
    co_return event;
  }

 private:
  // Hands the waiting loop back to the strand: at once when called there, or queued behind the
  // caller.
  void wake(bool at_once) {
    if (!waiter_) return;
    auto resume = [handler = std::move(*waiter_)]() mutable { std::move(handler)(); };
    waiter_.reset();
    if (at_once) {
      asio::dispatch(executor_, std::move(resume));
    } else {
      asio::post(executor_, std::move(resume));
    }
  }

  asio::any_io_executor executor_;
  std::deque<Event> items_;
  std::optional<asio::any_completion_handler<void()>> waiter_;
};

// The one-permit operation slot, shared by the session and its operation task.
struct OperationSlot {
  std::atomic<bool> taken{false};
  bool try_take() {
    bool expected = false;
    return taken.compare_exchange_strong(expected, true);
  }
  void release() { taken = false; }
};

// The reason is kept only where the code reads it; the supervision loop logs one fixed line per
// failure class and never the failure's own text.
SessionOutcome transport_failure(const boost::system::error_code& /*reason*/) {
  return {SessionOutcome::Kind::transport, 0};
}

SessionOutcome session_failure(std::string_view /*reason*/) { return {SessionOutcome::Kind::session, 0}; }

using PlainSocket = websocket::stream<tcp::socket, false>;
using TlsSocket = websocket::stream<asio::ssl::stream<tcp::socket>, false>;

template <class Socket>
struct Session {
  template <class... Args>
  Session(const asio::any_io_executor& executor, Channel channel, Args&&... args)
      : socket(std::forward<Args>(args)...),
        events(executor),
        heartbeat(executor),
        slot(std::make_shared<OperationSlot>()),
        channel(channel) {}

  Socket socket;
  EventQueue events;
  asio::steady_timer heartbeat;
  std::shared_ptr<OperationSlot> slot;
  Channel channel;
  bool ended = false;
};

// Reads frames and hands them to the loop; stops at the first frame that ends the session.
template <class Socket>
asio::awaitable<void> read_frames(std::shared_ptr<Session<Socket>> session) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [error, bytes] = co_await session->socket.async_read(buffer, use_tuple);
    (void)bytes;
    if (session->ended) co_return;
    if (error) {
      session->events.push(ReadEnded{});
      co_return;
    }
    if (!session->socket.got_text()) {
      session->events.push(UnexpectedFrame{});
      co_return;
    }
    session->events.push(TextFrame{beast::buffers_to_string(buffer.data())});
    // A rare large message does not keep its buffer for the rest of the session.
    if (buffer.capacity() > kKeptReadBufferBytes) buffer = beast::flat_buffer{};
  }
}

// Ticks every ten seconds; the first tick comes one period after the handshake.
template <class Socket>
asio::awaitable<void> tick_heartbeats(std::shared_ptr<Session<Socket>> session) {
  for (;;) {
    session->heartbeat.expires_after(agent_clock::seconds(kHeartbeatSeconds));
    co_await session->heartbeat.async_wait(use_tuple);
    if (session->ended) co_return;
    session->events.push(HeartbeatTick{});
  }
}

void refresh_status(Channel channel) {
  if (const auto error = connection_status::connected(channel))
    agent_log::err("Could not update local connection status: " + error.message());
}

bool is_demo_request(const nlohmann::json& request) {
  const auto mode = request.find("mode");
  const auto demo = request.find("demo");
  return mode != request.end() && (*mode == "read" || *mode == "list") && demo != request.end() &&
         demo->is_boolean() && demo->get<bool>();
}

asio::awaitable<std::string> run_operation(nlohmann::json request) {
  if (is_demo_request(request)) co_return json_text(test_fs::handle(request));
  co_return co_await operations::handle_text(std::move(request));
}

template <class Socket>
asio::awaitable<bool> write_text(Session<Socket>& session, std::string_view text) {
  session.socket.text(true);
  auto [error, written] = co_await session.socket.async_write(asio::buffer(text.data(), text.size()), use_tuple);
  (void)written;
  co_return !error;
}

// The session loop, from the open connection until the session ends.
template <class Socket>
asio::awaitable<SessionOutcome> serve(std::shared_ptr<Session<Socket>> session, Interrupt& interrupt) {
  const auto executor = co_await asio::this_coro::executor;
  const Channel channel = session->channel;
  asio::co_spawn(executor, read_frames(session), asio::detached);
  asio::co_spawn(executor, tick_heartbeats(session), asio::detached);

  // From here on an interrupt is never lost: one that arrives while a frame is being written
  // waits in the inbox for the next round.
  std::weak_ptr<Session<Socket>> weak = session;
  const auto listening = interrupt.listen([weak, executor] {
    asio::post(executor, [weak] {
      if (auto alive = weak.lock(); alive && !alive->ended) alive->events.push(Interrupted{});
    });
  });

  agent_log::out("Kavro " + std::string(display_name(channel)) +
                 " transport connected; account-bound device credentials enforced");

  // Set once a large message has been handled; the memory it took is returned before the next
  // wait, so that a rare large message does not keep the agent large.
  bool large_message_done = false;
  for (;;) {
    if (std::exchange(large_message_done, false)) platform::return_freed_memory();
    Event event = co_await session->events.pop();

    if (std::holds_alternative<Interrupted>(event)) {
      // A close frame without status code; wait for the gateway's answer only briefly.
      asio::steady_timer give_up(executor);
      give_up.expires_after(std::chrono::seconds(2));
      give_up.async_wait([weak](const boost::system::error_code& error) {
        if (error) return;
        if (auto alive = weak.lock()) {
          boost::system::error_code ignored;
          beast::get_lowest_layer(alive->socket).close(ignored);
        }
      });
      co_await session->socket.async_close(websocket::close_reason{}, use_tuple);
      give_up.cancel();
      co_return SessionOutcome{};
    }
    if (std::holds_alternative<HeartbeatTick>(event)) {
      const std::string_view text = channel == Channel::account ? R"({"type":"heartbeat"})" : "heartbeat";
      if (!co_await write_text(*session, text)) co_return transport_failure(asio::error::broken_pipe);
      continue;
    }
    if (auto* result = std::get_if<OperationResult>(&event)) {
      if (!co_await write_text(*session, result->text))
        co_return transport_failure(asio::error::broken_pipe);
      large_message_done = result->large_request || result->text.size() > kKeptReadBufferBytes;
      continue;
    }
    if (std::holds_alternative<PingFrame>(event)) {
      // The WebSocket layer has answered it with a pong carrying the same payload.
      refresh_status(channel);
      continue;
    }
    if (std::holds_alternative<UnexpectedFrame>(event))
      co_return session_failure("Unexpected remote message; refusing to execute anything");
    if (std::holds_alternative<ReadEnded>(event)) co_return session_failure("Remote gateway connection was closed");

    const std::string& text = std::get<TextFrame>(event).text;
    if (text == "ready" || text == "pong") {
      refresh_status(channel);
      continue;
    }
    if (channel == Channel::account)
      co_return session_failure("Account Gateway cannot issue file or terminal operations");

    // Nesting beyond any valid request is refused before a document is built: a text of a
    // million `[` would otherwise cost tens of MiB for a moment.
    if (!nesting_within(text)) co_return session_failure("invalid JSON");
    nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_discarded()) co_return session_failure("invalid JSON");
    const auto type = request.is_object() ? request.find("type") : request.end();
    if (!request.is_object() || type == request.end() || *type != "fs_request")
      co_return session_failure("Unsupported remote message");

    if (!session->slot->try_take()) {
      const std::string busy =
          operations::response_text(operations::request_id(request), operations::Message{kBusyMessage});
      if (!co_await write_text(*session, busy)) co_return transport_failure(asio::error::broken_pipe);
      continue;
    }

    // Each operation runs on a task of its own; its result comes back through the inbox and is
    // dropped when the session has ended meanwhile.
    auto slot = session->slot;
    std::string id = operations::request_id(request);
    const bool large_request = text.size() > kKeptReadBufferBytes;
    auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    asio::co_spawn(asio::make_strand(context),
                   run_operation(std::move(request)),
                   asio::bind_executor(executor, [weak, slot, id = std::move(id), channel, large_request](
                                                     std::exception_ptr failure, std::string result) {
                     // An operation that threw (out of memory, say) still gets its answer.
                     if (failure) {
                       agent_log::err("Kavro " + std::string(display_name(channel)) +
                                      " operation failed unexpectedly; answered with an error.");
                       result = operations::response_text(id, operations::messages::operation_failed);
                     }
                     slot->release();
                     if (auto alive = weak.lock(); alive && !alive->ended)
                       alive->events.push(OperationResult{std::move(result), large_request});
                   }));
  }
}

template <class Socket>
void end_session(Session<Socket>& session) {
  session.ended = true;
  session.heartbeat.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(session.socket).close(ignored);
}

// Adds the authorization header and nothing else to the opening handshake.
template <class Socket>
void prepare_handshake(Socket& socket, const std::string& authorization) {
  socket.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
    request.erase(boost::beast::http::field::user_agent);
    request.set(boost::beast::http::field::authorization, authorization);
  }));
  socket.read_message_max(kMaxIncomingMessageBytes);
  socket.auto_fragment(false);
  // A client masks each frame through this buffer and sends it one buffer-full at a time, each
  // piece a further trip through the scheduler; make a result of a 64 KiB read one piece. The
  // buffer is allocated once and only the part a message uses is touched.
  socket.write_buffer_bytes(kWriteBufferBytes);
}

template <class Socket>
void watch_control_frames(const std::shared_ptr<Session<Socket>>& session) {
  auto* raw = session.get();
  session->socket.control_callback([raw](websocket::frame_type kind, std::string_view) {
    if (raw->ended) return;
    if (kind == websocket::frame_type::ping) raw->events.push_later(PingFrame{});
    if (kind == websocket::frame_type::pong) raw->events.push_later(UnexpectedFrame{});
  });
}

bool header_safe(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return false;
  }
  return true;
}

// Ends an opening that takes too long or is interrupted, by cancelling whatever step is under
// way; every step checks it afterwards, so an end between two steps is not missed either.
// Touched only on the channel's strand.
struct OpeningWatch {
  explicit OpeningWatch(const asio::any_io_executor& executor) : timer(executor), resolver(executor) {}

  void end() {
    if (!opening || ended) return;
    ended = true;
    resolver.cancel();
    boost::system::error_code ignored;
    if (socket != nullptr) socket->close(ignored);
  }
  void finish() {
    opening = false;
    socket = nullptr;
    timer.cancel();
  }

  asio::steady_timer timer;
  tcp::resolver resolver;
  tcp::socket* socket = nullptr;  // the connection being opened, once there is one
  bool opening = true;
  bool ended = false;
  bool interrupted = false;
};

// What a step of the opening that saw the watch end amounts to: an interrupt ends the session
// in order, running out of time is a transport failure.
SessionOutcome opening_ended(const OpeningWatch& watch) {
  if (watch.interrupted) return SessionOutcome{};
  return transport_failure(asio::error::timed_out);
}

}  // namespace

asio::awaitable<SessionOutcome> connect(std::string address, std::string credential, Channel channel,
                                        Interrupt& interrupt) {
  const auto executor = co_await asio::this_coro::executor;

  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed) co_return transport_failure(parsed.error());
  const auto& url = *parsed;
  const bool secure = url.scheme() == "wss";
  if (!secure && url.scheme() != "ws") co_return transport_failure(asio::error::operation_not_supported);
  const std::string host = url.host_address();
  if (host.empty()) co_return transport_failure(asio::error::host_not_found);
  const std::string port = url.has_port() ? std::string(url.port()) : std::string(secure ? "443" : "80");
  std::string target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target += "?" + std::string(url.encoded_query());
  const std::string host_header = std::string(url.encoded_host_and_port());

  const std::string authorization = "Bearer " + credential;
  if (!header_safe(authorization)) co_return session_failure("failed to parse header value");

  // A peer that accepts the connection and then never answers must not hold the channel for
  // good, and an interrupt must end the opening at once.
  auto watch = std::make_shared<OpeningWatch>(executor);
  // Whichever way the coroutine leaves, the watch lets go of the connection it points at.
  const std::unique_ptr<OpeningWatch, void (*)(OpeningWatch*)> release_watch(watch.get(),
                                                                            [](OpeningWatch* w) { w->finish(); });
  watch->timer.expires_after(agent_clock::seconds(kOpeningSeconds));
  watch->timer.async_wait([watch](const boost::system::error_code& error) {
    if (!error) watch->end();
  });
  const auto listening = interrupt.listen([watch, executor] {
    asio::post(executor, [watch] {
      if (!watch->opening) return;
      watch->interrupted = true;
      watch->end();
    });
  });

  auto [resolve_error, endpoints] = co_await watch->resolver.async_resolve(host, port, use_tuple);
  if (watch->ended) co_return opening_ended(*watch);
  if (resolve_error) co_return transport_failure(resolve_error);
  if (endpoints.empty()) co_return transport_failure(asio::error::host_not_found);

  tcp::socket tcp_socket(executor);
  watch->socket = &tcp_socket;
  auto [connect_error, endpoint] = co_await asio::async_connect(tcp_socket, endpoints, use_tuple);
  (void)endpoint;
  if (watch->ended) co_return opening_ended(*watch);
  if (connect_error) co_return transport_failure(connect_error);
  // Results up to 64 KiB go out in several segments; do not hold the last one back.
  boost::system::error_code ignored;
  tcp_socket.set_option(tcp::no_delay(true), ignored);

  const auto finish = [&](auto session) -> asio::awaitable<SessionOutcome> {
    watch->socket = &beast::get_lowest_layer(session->socket);
    prepare_handshake(session->socket, authorization);
    websocket::response_type response;
    auto [handshake_error] = co_await session->socket.async_handshake(response, host_header, target, use_tuple);
    if (watch->ended) co_return opening_ended(*watch);
    watch->finish();
    if (handshake_error == websocket::error::upgrade_declined)
      co_return SessionOutcome{SessionOutcome::Kind::refused, static_cast<int>(response.result_int())};
    if (handshake_error) co_return transport_failure(handshake_error);

    watch_control_frames(session);
    auto outcome = co_await serve(session, interrupt);
    end_session(*session);
    co_return outcome;
  };

  if (!secure) {
    co_return co_await finish(std::make_shared<Session<PlainSocket>>(executor, channel, std::move(tcp_socket)));
  }

  auto session = std::make_shared<Session<TlsSocket>>(executor, channel, std::move(tcp_socket), tls_context());
  watch->socket = &beast::get_lowest_layer(session->socket);
  auto& tls = session->socket.next_layer();
  // SNI, then chain and host-name verification against the built-in authorities.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
    co_return transport_failure(asio::error::invalid_argument);
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (watch->ended) co_return opening_ended(*watch);
  if (tls_error) co_return transport_failure(tls_error);
  co_return co_await finish(session);
}
