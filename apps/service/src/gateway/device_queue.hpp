#pragma once

#include "gateway/fs_outcome.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace service {

// The agent carries out one operation at a time, so the operations for one device, whichever
// route they came by, wait here in arrival order and go to the device one by one. Waiting
// counts toward each call's time limit.
class DeviceQueue {
 public:
  static constexpr std::size_t kMaxWaiting = 16;
  // Sends one operation to the device and waits for its outcome, at most the time given.
  using Send = std::function<boost::asio::awaitable<FsOutcome>(const std::string& device_id, nlohmann::json members,
                                                               std::chrono::milliseconds time_left)>;

  DeviceQueue(boost::asio::any_io_executor executor, Send send);

  // Runs the operation after the ones that came before it. With kMaxWaiting already waiting
  // the answer is busy at once. A caller cancelled while waiting leaves the queue and its
  // operation never runs; one cancelled while running leaves the device to finish it.
  boost::asio::awaitable<FsOutcome> run(const std::string& device_id, nlohmann::json members,
                                        std::chrono::milliseconds time_limit);

  std::size_t waiting(const std::string& device_id) const;

 private:
  struct Job;
  struct Line {
    std::deque<std::shared_ptr<Job>> waiting;
    bool running = false;
  };

  boost::asio::awaitable<void> drain(std::string device_id);

  boost::asio::any_io_executor executor_;
  Send send_;
  std::map<std::string, Line> lines_;
};

}  // namespace service
