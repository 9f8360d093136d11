#pragma once

#include "gateway/activity_writer.hpp"
#include "store/clock.hpp"
#include "gateway/cluster.hpp"
#include "gateway/device_queue.hpp"
#include "gateway/fs_outcome.hpp"
#include "http/limits.hpp"
#include "pairing/pairing.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <kavro/channels.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace service {

using kavro::Channel;
using kavro::channel_name;

// One open WebSocket channel of a device, as the gateway sees it.
class DeviceLink {
 public:
  virtual ~DeviceLink() = default;
  // Queues a text frame.
  virtual void send(std::string text) = 0;
  // Starts a normal close; the session ends once the device answers it.
  virtual void close() = 0;
  // Starts a going-away close (1001): this instance is stopping, and the device may connect
  // again at once, to another one.
  virtual void go_away() { close(); }
};

// A device channel admitted on an upgrade request: it answers the WebSocket handshake, then
// runs until the channel closes.
class DeviceChannel {
 public:
  virtual ~DeviceChannel() = default;
  virtual boost::asio::awaitable<void> run() = 0;
};

// What a text frame from a device turned out to be.
enum class Received { heartbeat, result, too_deep, unexpected };

// The live side of the gateway: which devices have which channels open, and the operation
// requests waiting for their results. Everything runs on the service's one I/O thread.
class Gateway {
 public:
  // cluster: the other instances on a shared database, or null for the only instance.
  Gateway(boost::asio::any_io_executor executor, Pairings& pairings, ActivityWriter& activity, const Clock& clock,
          std::chrono::milliseconds fs_timeout, const Limits& limits, Cluster* cluster = nullptr);
  // Channels still open when the service stops: their latest times seen are stored.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  const Limits& limits() const { return limits_; }

  // The active device named by an "authorization" header of "Bearer " + credential.
  std::optional<Device> admit(std::string_view authorization);

  // A newer channel of the same kind replaces (and closes) an older one.
  void attach(const std::string& device_id, Channel channel, std::shared_ptr<DeviceLink> link);
  void detach(const std::string& device_id, Channel channel, const DeviceLink* link);
  // A heartbeat or a new channel: the time is kept in memory and handed to the activity writer
  // at most once per seen_write_interval_seconds, and once more when the channel closes.
  void seen(const std::string& device_id, Channel channel);
  bool online(const std::string& device_id, Channel channel) const;

  // One text frame from a device's channel: a heartbeat (the device counts as seen; the
  // session answers "pong"), an "fs_result" on the mcp channel (delivered), a text nested too deep (the
  // session closes the channel), or anything else.
  Received receive(const std::string& device_id, Channel channel, std::string_view text);
  // Matches an "fs_result" from a device's mcp channel (parsed, and as sent) to the request it
  // answers.
  void deliver(const std::string& device_id, nlohmann::json result, std::string_view text);
  // Closes every open channel of the device (after revocation).
  void close_device(const std::string& device_id);
  // The instance is stopping: every channel gets a going-away close, requests waiting for an
  // answer and any made from now on end as `stopping`, and a channel opened later is closed
  // the same way.
  void go_away();
  bool stopping() const { return stopping_; }
  // Open channels of all devices.
  std::size_t open_channels() const;

  // Sends an "fs_request" with a fresh id built from the given members and waits for its result,
  // at most `timeout` (the service's --fs-timeout when not given), waiting counted. Every route
  // (MCP tool calls, the admin fs API) comes through here, so a device's operations wait in
  // one line, in arrival order, whichever route sent them. A device whose mcp channel another
  // instance holds is reached through that instance, in its line.
  boost::asio::awaitable<FsOutcome> request(const std::string& device_id, nlohmann::json members,
                                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The devices with a channel open, per channel: here or, on a shared database, at any live
  // instance (each channel of a device may be held by a different one).
  boost::asio::awaitable<OnlineChannels> online_channels();
  // Devices online for MCP: both channels open, wherever they are held.
  boost::asio::awaitable<std::set<std::string>> online_devices();
  // Operations waiting behind the one the device is carrying out.
  std::size_t waiting(const std::string& device_id) const { return queue_.waiting(device_id); }

 private:
  // The operation through this instance's line for the device.
  boost::asio::awaitable<FsOutcome> request_here(const std::string& device_id, nlohmann::json members,
                                                 std::chrono::milliseconds timeout);
  // Another instance holds a newer channel of the device: the one here closes.
  void close_older(const std::string& device_id, Channel channel);
  // One operation on the device's mcp channel, its turn in the queue come.
  boost::asio::awaitable<FsOutcome> send(const std::string& device_id, nlohmann::json members,
                                         std::chrono::milliseconds timeout);

  struct Pending;
  struct LastSeen {
    std::int64_t latest = 0;
    std::int64_t stored = 0;
  };
  struct Links {
    std::shared_ptr<DeviceLink> account;
    std::shared_ptr<DeviceLink> mcp;
    LastSeen account_seen;
    LastSeen mcp_seen;
  };

  // Fails the requests still waiting for an answer on this link.
  void abandon(const DeviceLink* link);

  boost::asio::any_io_executor executor_;
  Pairings& pairings_;
  ActivityWriter& activity_;
  const Clock& clock_;
  std::chrono::milliseconds fs_timeout_;
  Limits limits_;
  std::map<std::string, Links> links_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;  // by request id
  DeviceQueue queue_;
  Cluster* cluster_;
  bool stopping_ = false;
};

}  // namespace service
