#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// The interrupt signal (SIGINT) as an event that every waiter sees at once. It is never lost:
// once one has arrived, whoever starts listening later is told at once, since the agent is
// stopping from then on. No other signal is handled, so SIGTERM keeps its default action and
// ends the process at once.
class Interrupt {
 public:
  explicit Interrupt(boost::asio::io_context& context);
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Calls `notify` (from any thread) for each interrupt until the returned object is destroyed.
  // When an interrupt has already arrived, or the system refused the handler (which counts as
  // the interrupt), `notify` is called at once.
  struct Listeners;
  class Listening {
   public:
    Listening(std::shared_ptr<Listeners> listeners, std::uint64_t key) : listeners_(std::move(listeners)), key_(key) {}
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening();

   private:
    // Shared, because a coroutine abandoned at shutdown may end after the Interrupt itself.
    std::shared_ptr<Listeners> listeners_;
    std::uint64_t key_;
  };
  [[nodiscard]] Listening listen(std::function<void()> notify);

  // Waits `period` on the calling coroutine's executor, or less when an interrupt arrives.
  // True when it was interrupted.
  boost::asio::awaitable<bool> sleep(std::chrono::steady_clock::duration period);

 private:
  void watch();

  boost::asio::signal_set signals_;
  bool unavailable_ = false;
  std::shared_ptr<Listeners> listeners_;
};
