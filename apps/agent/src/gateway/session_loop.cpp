#include "gateway/session_loop.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <kavro/channels.hpp>
#include <kavro/heartbeat.hpp>
#include <kavro/operations.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/connection_status.hpp"
#include "core/log.hpp"
#include "core/messages.hpp"
#include "core/platform.hpp"
#include "core/response.hpp"
#include "gateway/classify.hpp"
#include "gateway/event_queue.hpp"
#include "gateway/interrupt.hpp"
#include "gateway/stall_watch.hpp"
#include "gateway/use_tuple.hpp"
#include "operations/route.hpp"

namespace asio = boost::asio;

namespace {

// The one-permit operation slot, shared by the session and its operation task.
struct OperationSlot {
  std::atomic<bool> taken{false};
  bool try_take() {
    bool expected = false;
    return taken.compare_exchange_strong(expected, true);
  }
  void release() { taken = false; }
};

struct Session {
  Session(const asio::any_io_executor& executor, Channel channel, std::unique_ptr<GatewayConnection> connection)
      : connection(std::move(connection)),
        events(executor),
        heartbeat(executor),
        slot(std::make_shared<OperationSlot>()),
        channel(channel) {}

  std::unique_ptr<GatewayConnection> connection;
  EventQueue events;
  asio::steady_timer heartbeat;
  std::shared_ptr<OperationSlot> slot;
  Channel channel;
  bool ended = false;
};

// Reads frames and hands them to the loop; stops at the first frame that ends the session.
asio::awaitable<void> read_frames(std::shared_ptr<Session> session) {
  for (;;) {
    auto incoming = co_await session->connection->read();
    if (session->ended) co_return;
    if (incoming.error) {
      session->events.push(ReadEnded{});
      co_return;
    }
    if (!incoming.text) {
      session->events.push(UnexpectedFrame{});
      co_return;
    }
    session->events.push(TextFrame{std::move(incoming.message)});
  }
}

// Ticks every ten seconds; the first tick comes one period after the handshake.
asio::awaitable<void> tick_heartbeats(std::shared_ptr<Session> session) {
  for (;;) {
    session->heartbeat.expires_after(agent_clock::seconds(kavro::heartbeat_period.count()));
    co_await session->heartbeat.async_wait(use_tuple);
    if (session->ended) co_return;
    session->events.push(HeartbeatTick{});
  }
}

// The status file lies in the home folder, which may stall.
void refresh_status(Channel channel, StallWatch& watch) {
  const StallWatch::Scope blocking(watch);
  if (const auto error = connection_status::connected(channel))
    agent_log::err("Could not update local connection status: " + error.message());
}

// A message the session refuses ends it; the line says why, before the supervision's retry line.
SessionOutcome refuse(Channel channel, std::string_view reason) {
  agent_log::err("Kavro " + std::string(display_name(channel)) + " message refused: " + std::string(reason));
  return session_failure();
}

// The loop itself; `serve` sets it up and tears it down.
asio::awaitable<SessionOutcome> run(std::shared_ptr<Session> session, Interrupt& interrupt) {
  const auto executor = co_await asio::this_coro::executor;
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  StallWatch& watch = asio::use_service<StallWatch>(context);
  const Channel channel = session->channel;
  GatewayConnection& connection = *session->connection;
  asio::co_spawn(executor, read_frames(session), asio::detached);
  asio::co_spawn(executor, tick_heartbeats(session), asio::detached);

  // From here on an interrupt is never lost: one that arrives while a frame is being written
  // waits in the inbox for the next round.
  std::weak_ptr<Session> weak = session;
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
        if (auto alive = weak.lock()) alive->connection->drop();
      });
      co_await connection.close();
      give_up.cancel();
      co_return SessionOutcome{};
    }
    if (std::holds_alternative<HeartbeatTick>(event)) {
      const std::string_view text = channel == Channel::account ? kavro::account_heartbeat : kavro::mcp_heartbeat;
      if (co_await connection.write_text(text)) co_return transport_failure();
      continue;
    }
    if (auto* result = std::get_if<OperationResult>(&event)) {
      if (co_await connection.write_text(result->text)) co_return transport_failure();
      large_message_done = result->large_request || result->text.size() > kKeptMessageBytes;
      continue;
    }
    if (std::holds_alternative<PingFrame>(event)) {
      // The WebSocket layer has answered it with a pong carrying the same payload.
      refresh_status(channel, watch);
      continue;
    }
    if (std::holds_alternative<UnexpectedFrame>(event)) co_return refuse(channel, incoming::unexpected_frame);
    // The gateway closed the connection, or it broke: nothing was refused.
    if (std::holds_alternative<ReadEnded>(event)) co_return session_failure();

    const std::string& text = std::get<TextFrame>(event).text;
    auto classified = incoming::classify(text, channel);
    if (const auto* refusal = std::get_if<incoming::Refusal>(&classified)) co_return refuse(channel, refusal->reason);
    if (std::holds_alternative<incoming::Acknowledgment>(classified)) {
      refresh_status(channel, watch);
      continue;
    }
    nlohmann::json request = std::move(std::get<incoming::Request>(classified).request);

    if (!session->slot->try_take()) {
      if (co_await connection.write_text(operations::busy_answer(request))) co_return transport_failure();
      continue;
    }

    if (!operations::does_file_work(request)) {
      // Answered in this turn: nothing in it touches a file, so nothing in it can block.
      const std::string answer = co_await operations::answer(std::move(request));
      session->slot->release();
      if (co_await connection.write_text(answer)) co_return transport_failure();
      large_message_done = text.size() > kKeptMessageBytes;
      continue;
    }

    // Each operation runs on a task of its own; its result comes back through the inbox and is
    // dropped when the session has ended meanwhile. The task is never started inside this loop's
    // turn (blocking.never), so a long operation does not hold the session back; and it is queued
    // as a continuation, so the thread that read the request runs it as soon as the loop waits
    // again instead of waking another thread for it. The answer comes back the same way. The
    // watch lets a standby thread serve the loop if the operation blocks for long.
    auto slot = session->slot;
    std::string id = operations::request_id(request);
    const bool large_request = text.size() > kKeptMessageBytes;
    const auto task =
        asio::make_strand(asio::prefer(asio::require(context.get_executor(), asio::execution::blocking.never),
                                       asio::execution::relationship.continuation));
    const auto back = asio::prefer(executor, asio::execution::relationship.continuation);
    watch.started();
    asio::co_spawn(task, operations::answer(std::move(request)),
                   asio::bind_executor(back, [weak, slot, &watch, id = std::move(id), channel, large_request](
                                                 std::exception_ptr failure, std::string result) {
                     // An operation that threw (out of memory, say) still gets its answer.
                     if (failure) {
                       agent_log::err("Kavro " + std::string(display_name(channel)) +
                                      " operation failed unexpectedly; answered with an error.");
                       result = operations::response_text(id, operations::messages::operation_failed);
                     }
                     watch.ended();
                     slot->release();
                     if (auto alive = weak.lock(); alive && !alive->ended)
                       alive->events.push(OperationResult{std::move(result), large_request});
                   }));
  }
}

}  // namespace

asio::awaitable<SessionOutcome> serve(std::unique_ptr<GatewayConnection> connection, Channel channel,
                                      Interrupt& interrupt) {
  const auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(executor, channel, std::move(connection));
  auto* raw = session.get();
  session->connection->on_control_frame([raw](GatewayConnection::ControlFrame kind) {
    if (raw->ended) return;
    if (kind == GatewayConnection::ControlFrame::ping) raw->events.push_later(PingFrame{});
    if (kind == GatewayConnection::ControlFrame::pong) raw->events.push_later(UnexpectedFrame{});
  });

  const SessionOutcome outcome = co_await run(session, interrupt);
  // Whatever the reason, the connection is let go (on a failure without a close frame), and the
  // reader and the heartbeat end.
  session->ended = true;
  session->heartbeat.cancel();
  session->connection->drop();
  co_return outcome;
}
