#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// The event loop runs on one thread, so that a request's read, its work and its answer happen
// without waking another thread. Work that may block (an operation on a stalled file system, a
// status file on a stalled home folder) is announced here; a standby thread joins the loop
// only when such work has been under way for longer than `kStallAfter`, so that the other
// channel's heartbeats and the busy answer go on meanwhile. One watch per io_context, reached
// with `boost::asio::use_service<StallWatch>(context)`.
class StallWatch : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;
  // The longest that blocking work holds the loop alone.
  static constexpr std::chrono::milliseconds kStallAfter{10};

  explicit StallWatch(boost::asio::io_context& context);
  ~StallWatch() override;
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Work that may block begins and ends; calls nest and may come from any thread.
  void started();
  void ended();

  // Marks one stretch of blocking work on the current thread.
  class Scope {
   public:
    explicit Scope(StallWatch& watch) : watch_(watch) { watch_.started(); }
    ~Scope() { watch_.ended(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StallWatch& watch_;
  };

 private:
  void shutdown() override;
  void watch();

  std::mutex mutex_;
  std::condition_variable wake_;
  unsigned running_ = 0;         // blocking work under way
  std::uint64_t generation_ = 0;  // counts every start
  bool parked_ = false;           // the standby thread waits without a deadline
  bool stopping_ = false;
  std::thread standby_;
};
