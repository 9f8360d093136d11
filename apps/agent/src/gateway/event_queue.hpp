#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <optional>
#include <string>
#include <variant>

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
using Event =
    std::variant<Interrupted, HeartbeatTick, OperationResult, TextFrame, PingFrame, UnexpectedFrame, ReadEnded>;

// The session's inbox: everything that can happen to it, in arrival order. The loop takes one
// event at a time and writes whatever it answers to completion before it takes the next, so
// the frames the session sends never interleave. Touched only on the session's strand. A
// waiting loop is resumed straight from `push`, without a round through the scheduler;
// `push_later` resumes it only after the caller has returned.
class EventQueue {
 public:
  explicit EventQueue(const boost::asio::any_io_executor& executor) : executor_(executor) {}

  void push(Event event);
  void push_later(Event event);
  boost::asio::awaitable<Event> pop();

 private:
  void wake(bool at_once);

  boost::asio::any_io_executor executor_;
  std::deque<Event> items_;
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
};
