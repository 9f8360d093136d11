#pragma once

#include "gateway.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace service::mcp {

// The agent carries out one operation at a time, so tool calls for one device wait here in
// arrival order and go to the gateway one by one. Waiting counts toward the call's time limit.
class DeviceQueue {
 public:
  static constexpr std::size_t kMaxWaiting = 16;

  DeviceQueue(boost::asio::any_io_executor executor, Gateway& gateway, std::chrono::milliseconds time_limit);

  // Runs the operation after the calls that came before it. With kMaxWaiting calls already
  // waiting the answer is busy at once. A caller cancelled while waiting leaves the queue and
  // its operation never runs; one cancelled while running leaves the device to finish it.
  boost::asio::awaitable<FsOutcome> run(const std::string& device_id, nlohmann::json members);

  std::size_t waiting(const std::string& device_id) const;

 private:
  struct Job;
  struct Line {
    std::deque<std::shared_ptr<Job>> waiting;
    bool running = false;
  };

  boost::asio::awaitable<void> drain(std::string device_id);

  boost::asio::any_io_executor executor_;
  Gateway& gateway_;
  std::chrono::milliseconds time_limit_;
  std::map<std::string, Line> lines_;
};

}  // namespace service::mcp
