/*
 * Holds events in a deque for one waiting coroutine. When the deque is empty, pop parks its
 * completion handler in `waiter_`. Each push appends the event and then hands that handler back,
 * by dispatch or by post.
 */
#include "gateway/event_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace asio = boost::asio;

void EventQueue::push(Event event) {
  items_.push_back(std::move(event));
  wake(true);
}

void EventQueue::push_later(Event event) {
  items_.push_back(std::move(event));
  wake(false);
}

asio::awaitable<Event> EventQueue::pop() {
  if (items_.empty()) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](asio::any_completion_handler<void()> handler) { waiter_.emplace(std::move(handler)); },
        asio::use_awaitable);
  }
  Event event = std::move(items_.front());
  items_.pop_front();
  co_return event;
}

// Hands the waiting loop back to the strand: at once when called there, or queued behind the
// caller.
void EventQueue::wake(bool at_once) {
  if (!waiter_) return;
  auto resume = [handler = std::move(*waiter_)]() mutable { std::move(handler)(); };
  // Reset before resuming, so that a pop called again by the resumed coroutine can park a fresh
  // handler without clobbering this one.
  waiter_.reset();
  if (at_once) {
    asio::dispatch(executor_, std::move(resume));
  } else {
    asio::post(executor_, std::move(resume));
  }
}
