#pragma once

#include "store/database.hpp"
#include "gateway/fs_outcome.hpp"

#include <kavro/channels.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace service {

// This instance among the others that share one PostgreSQL database: its row in `instances`,
// kept fresh by a heartbeat; the channels it holds, in `channel_holders`; and operations for a
// device another instance holds, sent there as rows in `forwarded_calls` with a NOTIFY to wake
// it. Each instance LISTENs on a channel of its own. Nothing here waits on the database on the
// I/O thread: the work goes to a database thread, and the coroutine awaits what it posts back.
class Cluster {
 public:
  // An instance whose heartbeat is older than this is gone: whoever notices removes its rows.
  static constexpr auto kStaleAfter = std::chrono::seconds(15);
  static constexpr auto kHeartbeatInterval = std::chrono::seconds(3);

  // Runs a forwarded operation on a device held here, through its queue, at most `time_left`.
  using RunHere = std::function<boost::asio::awaitable<FsOutcome>(const std::string& device_id, nlohmann::json members,
                                                                  std::chrono::milliseconds time_left)>;
  // Another instance holds a newer channel of the device: the one here closes.
  using CloseHere = std::function<void(const std::string& device_id, kavro::Channel channel)>;

  // Registers a fresh instance in the database at `location` (a libpq URI whose schema is
  // migrated), and starts the heartbeat, the database thread and the listener. Throws when the
  // database refuses.
  Cluster(boost::asio::any_io_executor io, const std::string& location);
  // Removes this instance's rows.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  const std::string& instance_id() const { return instance_id_; }
  // Set once, before the I/O thread runs.
  void serve(RunHere run_here, CloseHere close_here);

  // This instance opened (or closed) the device's channel. Called on the I/O thread.
  void held(const std::string& device_id, kavro::Channel channel);
  void released(const std::string& device_id, kavro::Channel channel);

  // The operation, sent to the live instance that holds the device's mcp channel; offline when
  // none does.
  boost::asio::awaitable<FsOutcome> forward(const std::string& device_id, nlohmann::json members,
                                            std::chrono::milliseconds time_limit);
  // Devices whose channels (both) are held by a live instance, this one included.
  boost::asio::awaitable<std::set<std::string>> online_devices();
  // The instance is stopping: forwarded calls still waiting end as `stopping`.
  void go_away();

 private:
  struct Forwarded;
  using Job = std::function<void(Database&)>;

  // Runs jobs on the database thread, in the order posted.
  void post(Job job);
  void work();
  void heartbeat();
  void listen();
  // One notification for this instance: "request <id>", "answer <id>" or "close <channel> <device>".
  void notified(const std::string& payload);
  // Writes the call's row for the instance holding the device and wakes it; offline when none.
  void send_request(Database& db, const std::string& id, const std::string& device_id, const std::string& text,
                    std::int64_t time_limit_ms);
  void take_request(Database& db, const std::string& id);
  void take_answer(Database& db, const std::string& id);
  // After listening again: takes the requests and answers for this instance whose
  // notifications came while the listening connection was down.
  void catch_up(Database& db);
  // On the I/O thread.
  void complete(const std::string& id, FsOutcome outcome);

  boost::asio::any_io_executor io_;
  std::string location_;
  std::string instance_id_;
  RunHere run_here_;
  CloseHere close_here_;
  // I/O thread only.
  std::map<std::string, std::shared_ptr<Forwarded>> forwarded_;  // by request id
  bool stopping_ = false;

  std::unique_ptr<Database> worker_db_;
  std::mutex mutex_;  // guards jobs_ and done_
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool done_ = false;
  int wake_pipe_[2] = {-1, -1};   // wakes the listener to stop
  std::promise<void> listening_;  // set once the listener's first LISTEN was tried
  std::thread worker_;
  std::thread heartbeat_;
  std::thread listener_;
};

}  // namespace service
