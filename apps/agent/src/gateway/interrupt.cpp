/*
 * Turns SIGINT into calls of registered callbacks. A signal_set wait, rearmed after each delivery,
 * marks the shared Listeners as raised and calls a snapshot of their callbacks. `listen` stores a
 * callback under a new key, or calls it at once when the signal already came or could not be
 * watched. Listening erases that key on destruction, and `sleep` uses listen to race a timer
 * against the signal.
 */
#include "gateway/interrupt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <memory>
#include <vector>

namespace asio = boost::asio;

struct Interrupt::Listeners {
  std::mutex mutex;
  std::uint64_t next_key = 0;
  bool raised = false;
  std::map<std::uint64_t, std::function<void()>> notify;
};

Interrupt::Interrupt(asio::io_context& context) : signals_(context), listeners_(std::make_shared<Listeners>()) {
  boost::system::error_code error;
  signals_.add(SIGINT, error);
  unavailable_ = static_cast<bool>(error);
  if (!unavailable_) watch();
}

void Interrupt::watch() {
  signals_.async_wait([this](const boost::system::error_code& error, int) {
    if (error) return;  // the runtime is going away
    std::vector<std::function<void()>> to_notify;
    {
      std::lock_guard lock(listeners_->mutex);
      listeners_->raised = true;
      for (const auto& [key, notify] : listeners_->notify) to_notify.push_back(notify);
    }
    // The callbacks run outside the lock, so a callback may itself create or destroy a Listening
    // without deadlocking on the same mutex.
    for (const auto& notify : to_notify) notify();
    watch();
  });
}

Interrupt::Listening Interrupt::listen(std::function<void()> notify) {
  std::lock_guard lock(listeners_->mutex);
  const auto key = listeners_->next_key++;
  if (unavailable_ || listeners_->raised) {
    notify();
  } else {
    listeners_->notify.emplace(key, std::move(notify));
  }
  return Listening(listeners_, key);
}

Interrupt::Listening::~Listening() {
  std::lock_guard lock(listeners_->mutex);
  listeners_->notify.erase(key_);
}

asio::awaitable<bool> Interrupt::sleep(std::chrono::steady_clock::duration period) {
  struct Wait {
    explicit Wait(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool interrupted = false;
  };
  // Coroutines of the agent run on strands, so the timer is only touched there.
  const auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<Wait>(executor);
  wait->timer.expires_after(period);
  // The callback may run on any thread, so it posts to the coroutine's executor. There it sets
  // `interrupted` and cancels the timer, which ends the wait early.
  const auto listening = listen([wait, executor] {
    asio::post(executor, [wait] {
      wait->interrupted = true;
      wait->timer.cancel();
    });
  });
  co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return wait->interrupted;
}
