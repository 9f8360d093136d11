#include "gateway/activity_writer.hpp"

#include "http/log.hpp"

#include <exception>
#include <iterator>
#include <vector>

namespace service {

ActivityWriter::ActivityWriter(std::unique_ptr<Store> store)
    : store_(std::move(store)), thread_([this] { run(); }) {}

ActivityWriter::~ActivityWriter() {
  {
    std::lock_guard lock(waiting_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  try {
    write_waiting();
  } catch (const std::exception& error) {
    log_line(std::string("activity not stored at shutdown: ") + error.what());
  }
}

void ActivityWriter::add_tool_call(ToolCall call) {
  bool was_empty = false;
  {
    std::lock_guard lock(waiting_mutex_);
    was_empty = calls_.empty() && seen_.empty();
    if (calls_.size() >= kMaxWaitingCalls) {
      calls_.pop_front();
      ++dropped_;
    }
    calls_.push_back(std::move(call));
  }
  // Only the first record of a batch wakes the writer; the rest find it gathering.
  if (was_empty) wake_.notify_one();
}

void ActivityWriter::seen(const std::string& device_id, SeenChannel channel, std::int64_t time) {
  bool was_empty = false;
  {
    std::lock_guard lock(waiting_mutex_);
    was_empty = calls_.empty() && seen_.empty();
    seen_[{device_id, channel}] = time;
  }
  if (was_empty) wake_.notify_one();
}

void ActivityWriter::flush() { write_waiting(); }

void ActivityWriter::run() {
  std::unique_lock lock(waiting_mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !calls_.empty() || !seen_.empty(); });
    if (stopping_) return;
    // What comes within the next second joins this batch: one transaction instead of many.
    if (wake_.wait_for(lock, kBatchInterval, [&] { return stopping_; })) return;
    lock.unlock();
    try {
      write_waiting();
    } catch (const std::exception& error) {
      log_line(std::string("activity not stored: ") + error.what());
    }
    lock.lock();
  }
}

void ActivityWriter::write_waiting() {
  std::lock_guard writing(writing_mutex_);
  std::vector<ToolCall> calls;
  std::vector<SeenTime> seen;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(waiting_mutex_);
    calls.assign(std::make_move_iterator(calls_.begin()), std::make_move_iterator(calls_.end()));
    calls_.clear();
    seen.reserve(seen_.size());
    for (auto& [key, time] : seen_) seen.push_back(SeenTime{key.first, key.second, time});
    seen_.clear();
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    log_line("activity: " + std::to_string(dropped) + " tool-call records dropped; the database fell behind");
  }
  store_->record_activity(calls, seen);
}

}  // namespace service
