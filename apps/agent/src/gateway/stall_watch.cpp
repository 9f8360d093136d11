#include "gateway/stall_watch.hpp"

namespace asio = boost::asio;

asio::io_context::id StallWatch::id;

StallWatch::StallWatch(asio::io_context& context) : asio::io_context::service(context) {
  standby_ = std::thread([this] { watch(); });
}

StallWatch::~StallWatch() { shutdown(); }

void StallWatch::started() {
  std::lock_guard lock(mutex_);
  ++running_;
  ++generation_;
  // Only a parked thread needs the wake-up; one that waits with a deadline looks by itself.
  if (parked_) wake_.notify_one();
}

void StallWatch::ended() {
  std::lock_guard lock(mutex_);
  --running_;
}

void StallWatch::watch() {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = generation_;
  while (!stopping_) {
    if (running_ == 0 && generation_ == seen) {
      // Nothing started since the last look: wait without a deadline until something does.
      parked_ = true;
      wake_.wait(lock, [this] { return stopping_ || running_ > 0; });
      parked_ = false;
      continue;
    }
    // While requests follow each other closely the thread keeps waiting with a deadline (a
    // few wake-ups a second), so that a request's start need not wake it.
    seen = generation_;
    wake_.wait_for(lock, kStallAfter, [this] { return stopping_; });
    if (stopping_ || running_ == 0 || generation_ != seen) continue;
    // The same work has held the loop for a whole period: serve the loop beside it, one
    // handler (or a short wait) at a time, until no blocking work is left.
    auto& context = get_io_context();
    while (!stopping_ && running_ > 0) {
      lock.unlock();
      if (context.stopped()) {
        lock.lock();
        break;
      }
      context.run_one_for(std::chrono::milliseconds(20));
      lock.lock();
    }
  }
}

void StallWatch::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (standby_.joinable()) standby_.join();
}
