#include "store/database_work.hpp"

#include <algorithm>
#include <string>

namespace service {

DatabaseWork::DatabaseWork(boost::asio::any_io_executor io, std::size_t max_waiting)
    : io_(std::move(io)), max_waiting_(std::max<std::size_t>(1, max_waiting)), thread_([this] { serve(); }) {}

DatabaseWork::~DatabaseWork() { stop(); }

void DatabaseWork::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  jobs_.clear();
}

void DatabaseWork::finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DatabaseWork::make_room() {
  std::lock_guard lock(mutex_);
  // Only the I/O thread adds calls, so the room found here is still there when it posts.
  if (jobs_.size() >= max_waiting_) {
    throw DatabaseBusy("database: " + std::to_string(jobs_.size()) + " calls wait for the database already");
  }
}

void DatabaseWork::post(Job job) {
  if (!io_) {
    job();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DatabaseWork::serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || finishing_ || !jobs_.empty(); });
      if (stopping_ || jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job hands its own exceptions to the waiting coroutine.
    job();
  }
}

}  // namespace service
