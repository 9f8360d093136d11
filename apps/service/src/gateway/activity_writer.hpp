#pragma once

#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace service {

// Tool-call records and last-seen times, written off the I/O thread by a thread of its own on a
// database connection of its own. A tool call's answer waits for its record (a call answered is
// a call recorded, even if the process is killed the next moment), so records are written as
// soon as they come: when no transaction is being written, at once; otherwise they join the
// next one, which starts when the current one commits (group commit: under load many records
// share one transaction). Last-seen times alone wait up to a second for company. Whoever reads
// activity or last-seen times calls flush() first and so sees everything handed in before.
// What is still waiting when the writer is destroyed is written then.
class ActivityWriter {
 public:
  // How long last-seen times wait, at most, when no tool call comes to take them along.
  static constexpr auto kBatchInterval = std::chrono::seconds(1);
  // Calls waiting beyond this many (a database far slower than the devices) are dropped,
  // oldest first: memory stays bounded whatever the callers do.
  static constexpr std::size_t kMaxWaitingCalls = 50'000;

  // Called on the writer's thread once the record's transaction ended: stored or not (the
  // database failed, or the record was dropped).
  using Written = std::function<void(bool stored)>;

  // store: a connection of the writer's own to the service's database.
  explicit ActivityWriter(std::unique_ptr<Store> store);
  ~ActivityWriter();
  ActivityWriter(const ActivityWriter&) = delete;
  ActivityWriter& operator=(const ActivityWriter&) = delete;

  void add_tool_call(ToolCall call, Written written = {});
  // The call's record, handed in; completes on the awaiting coroutine's executor once it is
  // committed (true) or could not be (false). The I/O thread never waits on the database.
  boost::asio::awaitable<bool> record(ToolCall call);
  // Of several times for one device's channel the latest one handed in is stored.
  void seen(const std::string& device_id, SeenChannel channel, std::int64_t time);

  // Writes what waits now, on the calling thread, after any batch being written. Throws when
  // the database fails (what was taken for writing is then dropped, as in a batch).
  void flush();

 private:
  struct Waiting {
    ToolCall call;
    Written written;
  };
  void run();
  // Takes what waits and writes it; the caller holds no lock.
  void write_waiting();

  std::unique_ptr<Store> store_;
  std::mutex waiting_mutex_;  // guards the waiting records and stopping_
  std::condition_variable wake_;
  std::deque<Waiting> calls_;
  std::map<std::pair<std::string, SeenChannel>, std::int64_t> seen_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  // One batch at a time, in the order taken, whichever thread writes it.
  std::mutex writing_mutex_;
  // The PostgreSQL server process whose session commits the records without waiting for the
  // disk (under writing_mutex_).
  int commit_wait_off_for_ = 0;
  std::thread thread_;
};

}  // namespace service
