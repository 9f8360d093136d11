#pragma once

#include "store/database.hpp"
#include "store/database_work.hpp"
#include "gateway/fs_outcome.hpp"

#include <kavro/channels.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace service {

// The devices with a channel open, per channel.
struct OnlineChannels {
  std::set<std::string> account;
  std::set<std::string> mcp;
};

// This instance among the others that share one PostgreSQL database: its row in `instances`,
// kept fresh by a heartbeat; the channels it holds, in `channel_holders`; and operations for a
// device another instance holds, sent there as rows in `forwarded_calls` with a NOTIFY to wake
// it that carries the request itself when it fits (the answer comes back the same way), so
// that a forwarded call costs one statement at each end. Each instance LISTENs on a channel of
// its own. Nothing here waits on the database on the I/O thread: the work goes to a database
// thread (a DatabaseWork with its own connection), and the coroutine awaits what it posts back.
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
  // The channels held by the other live instances (this one's own are the gateway's to tell).
  boost::asio::awaitable<OnlineChannels> online_elsewhere();
  // The instance is stopping: forwarded calls still waiting end as `stopping`.
  void go_away();

 private:
  struct Forwarded;
  using Job = std::function<void(Database&)>;

  // Runs the job on the database thread, in the order posted, from any thread.
  void post(Job job);
  void heartbeat();
  void listen();
  // One notification for this instance, on the listener thread (`conn` is its connection): a
  // request or an answer (carried whole when it fits, else named by id and read from its row)
  // or "close <channel> <device>".
  void notified(pg_conn* conn, const std::string& payload);
  // Writes the call's row for the instance holding the device and wakes it, in one statement;
  // offline when none holds it.
  void send_request(Database& db, const std::string& id, const std::string& device_id, const std::string& text,
                    std::int64_t time_limit_ms);
  // A request named by id: read from its row, marked taken, run.
  void take_request(Database& db, const std::string& id);
  void take_answer(Database& db, const std::string& id);
  // After listening again: takes the requests and answers for this instance whose
  // notifications came while the listening connection was down.
  void catch_up(Database& db);
  // On the I/O thread: the forwarded operation through the device's line here, then its
  // answer written and notified to the caller.
  void run_request(const std::string& id, std::string device_id, nlohmann::json members,
                   std::chrono::milliseconds left);
  void complete(const std::string& id, FsOutcome outcome);

  boost::asio::any_io_executor io_;
  std::string location_;
  std::string instance_id_;
  RunHere run_here_;
  CloseHere close_here_;
  // I/O thread only.
  std::map<std::string, std::shared_ptr<Forwarded>> forwarded_;  // by request id
  bool stopping_ = false;

  std::unique_ptr<Database> worker_db_;  // the database thread's
  DatabaseWork work_;
  // Requests named by id that the database thread has still to read: until it has, requests
  // that came whole after them go through it too, so that they reach the device in order.
  std::atomic<int> reads_waiting_{0};
  std::mutex mutex_;  // guards done_ and running_
  std::condition_variable wake_;
  bool done_ = false;
  // Requests that came whole and run here until their answer is written.
  std::set<std::string> running_;
  int wake_pipe_[2] = {-1, -1};   // wakes the listener to stop
  std::promise<void> listening_;  // set once the listener's first LISTEN was tried
  std::thread heartbeat_;
  std::thread listener_;
};

}  // namespace service
