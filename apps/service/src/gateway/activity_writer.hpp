#pragma once

#include "store/store.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace service {

// Tool-call records and last-seen times, written in batches off the I/O thread: what the I/O
// thread hands in waits in memory and a thread of its own writes it, on a database connection
// of its own, in one transaction about once a second. Whoever reads activity or last-seen times
// calls flush() first and so sees everything handed in before. What is still waiting when the
// writer is destroyed is written then.
class ActivityWriter {
 public:
  // How long a record waits, at most, before its batch is written.
  static constexpr auto kBatchInterval = std::chrono::seconds(1);
  // Calls waiting beyond this many (a database far slower than the devices) are dropped,
  // oldest first: memory stays bounded whatever the callers do.
  static constexpr std::size_t kMaxWaitingCalls = 50'000;

  // store: a connection of the writer's own to the service's database.
  explicit ActivityWriter(std::unique_ptr<Store> store);
  ~ActivityWriter();
  ActivityWriter(const ActivityWriter&) = delete;
  ActivityWriter& operator=(const ActivityWriter&) = delete;

  void add_tool_call(ToolCall call);
  // Of several times for one device's channel the latest one handed in is stored.
  void seen(const std::string& device_id, SeenChannel channel, std::int64_t time);

  // Writes what waits now, on the calling thread, after any batch being written. Throws when
  // the database fails (what was taken for writing is then dropped, as in a batch).
  void flush();

 private:
  void run();
  // Takes what waits and writes it; the caller holds no lock.
  void write_waiting();

  std::unique_ptr<Store> store_;
  std::mutex waiting_mutex_;  // guards the waiting records and stopping_
  std::condition_variable wake_;
  std::deque<ToolCall> calls_;
  std::map<std::pair<std::string, SeenChannel>, std::int64_t> seen_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  // One batch at a time, in the order taken, whichever thread writes it.
  std::mutex writing_mutex_;
  std::thread thread_;
};

}  // namespace service
