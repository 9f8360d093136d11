/*
 * Runs each device's operations one at a time, in arrival order. run() appends a shared Job to the
 * device's Line and starts a drain coroutine if none is running for that device. drain() takes
 * jobs from the front, skips abandoned ones, and passes each remaining one to the Send callback
 * with the time left before its deadline. Each caller waits on its job's timer, which drain
 * cancels after storing the outcome. When the line is empty, drain erases it, which also clears
 * running, so the next run() starts a new drain.
 */
#include "gateway/device_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace service {

namespace asio = boost::asio;
using json = nlohmann::json;
using steady = std::chrono::steady_clock;

// One queued operation, shared by the waiting caller and the drain so that either side can outlive
// the other.
struct DeviceQueue::Job {
  explicit Job(asio::any_io_executor ex) : done(std::move(ex)) {}
  json members;
  steady::time_point deadline;
  asio::steady_timer done;  // cancelled once `outcome` is set
  std::optional<FsOutcome> outcome;
  bool abandoned = false;
};

DeviceQueue::DeviceQueue(asio::any_io_executor executor, Send send)
    : executor_(std::move(executor)), send_(std::move(send)) {}

std::size_t DeviceQueue::waiting(const std::string& device_id) const {
  const auto found = lines_.find(device_id);
  return found == lines_.end() ? 0 : found->second.waiting.size();
}

asio::awaitable<FsOutcome> DeviceQueue::run(const std::string& device_id, json members,
                                            std::chrono::milliseconds time_limit) {
  auto& line = lines_[device_id];
  // Checked before the job is added, so with 16 waiting the 17th caller gets busy. The job being
  // sent does not count, because drain has already popped it.
  if (line.waiting.size() >= kMaxWaiting) co_return FsOutcome{FsOutcome::Kind::busy, {}};
  auto job = std::make_shared<Job>(executor_);
  job->members = std::move(members);
  job->deadline = steady::now() + time_limit;
  // The timer never expires on its own: only drain's cancel() or a cancellation of the waiting
  // caller ends the wait.
  job->done.expires_at(steady::time_point::max());
  line.waiting.push_back(job);
  if (!line.running) {
    line.running = true;
    asio::co_spawn(executor_, drain(device_id), asio::detached);
  }
  // The drain may already have finished the job (an offline device answers at once).
  if (!job->outcome) co_await job->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (job->outcome) co_return std::move(*job->outcome);
  // Cancelled: the job stays in its place and is skipped when its turn comes.
  job->abandoned = true;
  co_return FsOutcome{FsOutcome::Kind::timed_out, {}};
}

asio::awaitable<void> DeviceQueue::drain(std::string device_id) {
  for (;;) {
    auto found = lines_.find(device_id);
    if (found == lines_.end()) co_return;
    if (found->second.waiting.empty()) {
      // Erasing the line also drops running, so a later run() spawns a new drain instead of
      // queueing behind a finished one.
      lines_.erase(found);
      co_return;
    }
    auto job = found->second.waiting.front();
    found->second.waiting.pop_front();
    if (job->abandoned) continue;
    // Waiting counts toward the limit. For example, a 5000 ms limit after 3000 ms in line leaves
    // 2000 ms for send_.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(job->deadline - steady::now());
    if (left.count() <= 0) {
      job->outcome = FsOutcome{FsOutcome::Kind::timed_out, {}};
    } else {
      job->outcome = co_await send_(device_id, std::move(job->members), left);
    }
    job->done.cancel();
  }
}

}  // namespace service
