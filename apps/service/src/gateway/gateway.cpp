/*
 * Tracks each device's open account and mcp channels in links_, and the requests awaiting an
 * fs_result in pending_, keyed by id. request() either forwards to the instance holding the
 * device's mcp channel or queues on DeviceQueue, whose drain calls send(). send() registers a
 * Pending, writes the fs_request on the mcp link and sleeps on the Pending's timer until
 * deliver(), abandon() or go_away() cancels it, or the timeout passes. Heartbeats go to seen(),
 * which keeps the latest time in memory and writes it through ActivityWriter only at intervals, on
 * detach and in the destructor. stopping_, set by go_away(), makes later requests end as stopping.
 */
#include "gateway/gateway.hpp"

#include "http/bearer.hpp"
#include "http/json_limit.hpp"
#include "http/log.hpp"
#include "store/secrets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <kavro/channels.hpp>

#include <vector>

namespace service {

namespace asio = boost::asio;
using json = nlohmann::json;

// One sent request. Its timer is both the timeout and the wake-up. result, disconnected and
// stopping tell send() which of them ended the wait.
struct Gateway::Pending {
  explicit Pending(asio::any_io_executor ex) : timer(std::move(ex)) {}
  std::string device_id;
  // Used only for comparison in abandon(), and cleared once the request is failed.
  const DeviceLink* link = nullptr;
  asio::steady_timer timer;
  std::optional<json> result;
  std::string text;
  bool disconnected = false;
  bool stopping = false;
};

Gateway::Gateway(asio::any_io_executor executor, Pairings& pairings, ActivityWriter& activity, const Clock& clock,
                 std::chrono::milliseconds fs_timeout, const Limits& limits, Cluster* cluster)
    : executor_(std::move(executor)),
      pairings_(pairings),
      activity_(activity),
      clock_(clock),
      fs_timeout_(fs_timeout),
      limits_(limits),
      queue_(executor_, [this](const std::string& device_id, json members,
                               std::chrono::milliseconds left) { return send(device_id, std::move(members), left); }),
      cluster_(cluster) {
  // Requests forwarded from other instances go to request_here, so they join this instance's line
  // rather than being forwarded again.
  if (cluster_) {
    cluster_->serve(
        [this](const std::string& device_id, json members, std::chrono::milliseconds left) {
          return request_here(device_id, std::move(members), left);
        },
        [this](const std::string& device_id, Channel channel) { close_older(device_id, channel); });
  }
}

Gateway::~Gateway() {
  for (const auto& [device_id, links] : links_) {
    // Flushes times newer than the last stored one, only for channels still attached; detach has
    // already flushed the closed ones.
    if (links.account && links.account_seen.latest > links.account_seen.stored) {
      activity_.seen(device_id, SeenChannel::account, links.account_seen.latest);
    }
    if (links.mcp && links.mcp_seen.latest > links.mcp_seen.stored) {
      activity_.seen(device_id, SeenChannel::mcp, links.mcp_seen.latest);
    }
  }
}

std::optional<Device> Gateway::admit(std::string_view authorization) {
  const auto credential = bearer_credential(authorization);
  if (!credential) return std::nullopt;
  return pairings_.authenticate(std::string(*credential));
}

void Gateway::attach(const std::string& device_id, Channel channel, std::shared_ptr<DeviceLink> link) {
  auto& slot = channel == Channel::account ? links_[device_id].account : links_[device_id].mcp;
  if (slot) {
    // Requests waiting on the replaced link fail as disconnected, so deliver() rejects any answer
    // that arrives for them later.
    abandon(slot.get());
    slot->close();
  }
  slot = std::move(link);
  // For a fresh entry stored is 0, so the first time is written at once.
  seen(device_id, channel);
  if (cluster_) cluster_->held(device_id, channel);
  // Opened on a connection that was already serving when the instance began to stop.
  if (stopping_) slot->go_away();
}

void Gateway::detach(const std::string& device_id, Channel channel, const DeviceLink* link) {
  const auto found = links_.find(device_id);
  if (found != links_.end()) {
    auto& slot = channel == Channel::account ? found->second.account : found->second.mcp;
    // A late detach from a link that attach already replaced leaves the newer link in place.
    if (slot.get() == link) {
      slot.reset();
      if (cluster_) cluster_->released(device_id, channel);
      // The channel goes offline: its last heartbeat is what the account page shows now.
      auto& seen = channel == Channel::account ? found->second.account_seen : found->second.mcp_seen;
      if (seen.latest > seen.stored) {
        activity_.seen(device_id, channel == Channel::account ? SeenChannel::account : SeenChannel::mcp,
                       seen.latest);
        seen.stored = seen.latest;
      }
    }
    // The LastSeen values go with the entry; they were flushed just above.
    if (!found->second.account && !found->second.mcp) links_.erase(found);
  }
  // Requests go out only on mcp links, so only those have pending requests to fail.
  if (channel == Channel::mcp) abandon(link);
}

void Gateway::abandon(const DeviceLink* link) {
  // Requests sent on this link will never be answered now.
  for (auto& [id, pending] : pending_) {
    // Requests already answered are left alone, so send() still returns their result.
    if (pending->link == link && !pending->result) {
      pending->disconnected = true;
      pending->link = nullptr;
      pending->timer.cancel();
    }
  }
}

void Gateway::seen(const std::string& device_id, Channel channel) {
  const auto now = clock_.now();
  const auto stored_channel = channel == Channel::account ? SeenChannel::account : SeenChannel::mcp;
  const auto found = links_.find(device_id);
  // There is no in-memory record to throttle against, so the time is written directly.
  if (found == links_.end()) {
    activity_.seen(device_id, stored_channel, now);
    return;
  }
  auto& seen = channel == Channel::account ? found->second.account_seen : found->second.mcp_seen;
  seen.latest = now;
  // One write per heartbeat would be thousands of transactions a second with many devices.
  if (seen.stored != 0 && now - seen.stored < limits_.seen_write_interval_seconds) return;
  activity_.seen(device_id, stored_channel, now);
  seen.stored = now;
}

bool Gateway::online(const std::string& device_id, Channel channel) const {
  const auto found = links_.find(device_id);
  if (found == links_.end()) return false;
  return channel == Channel::account ? bool(found->second.account) : bool(found->second.mcp);
}

Received Gateway::receive(const std::string& device_id, Channel channel, std::string_view text) {
  // The mcp channel's heartbeat is the bare word; the account channel's is a JSON object.
  if (text == kavro::mcp_heartbeat) {
    seen(device_id, channel);
    return Received::heartbeat;
  }
  auto parsed = parse_json(text);
  // Only excessive nesting is singled out; everything else is classified by its type member below.
  if (parsed.error == JsonError::too_deep) return Received::too_deep;
  auto& message = parsed.value;
  const auto type = message.is_object() ? message.find("type") : message.end();
  const bool typed = message.is_object() && type != message.end() && type->is_string();
  const std::string_view type_name = typed ? std::string_view(type->get_ref<const std::string&>()) : "";
  if (type_name == kavro::heartbeat_word) {
    seen(device_id, channel);
    return Received::heartbeat;
  }
  // An fs_result on the account channel counts as unexpected.
  if (type_name == kavro::result_type && channel == Channel::mcp) {
    deliver(device_id, std::move(message), text);
    return Received::result;
  }
  return Received::unexpected;
}

void Gateway::deliver(const std::string& device_id, json result, std::string_view text) {
  const auto id = result.find("id");
  if (id == result.end() || !id->is_string()) {
    log_line("device " + device_id + " sent an fs_result without a request id; ignored");
    return;
  }
  const auto found = pending_.find(id->get<std::string>());
  // Only the device a request went to may answer it.
  if (found == pending_.end() || found->second->device_id != device_id || found->second->result ||
      found->second->disconnected || found->second->stopping) {
    log_line("device " + device_id + " sent an fs_result for no open request; ignored");
    return;
  }
  // The result is stored before the cancel so that send() finds it when it resumes.
  found->second->result = std::move(result);
  found->second->text = text;
  found->second->timer.cancel();
}

void Gateway::close_device(const std::string& device_id) {
  const auto found = links_.find(device_id);
  if (found == links_.end()) return;
  // Closing may detach synchronously later; take copies first.
  const auto account = found->second.account;
  const auto mcp = found->second.mcp;
  if (account) account->close();
  if (mcp) {
    abandon(mcp.get());
    mcp->close();
  }
}

void Gateway::close_older(const std::string& device_id, Channel channel) {
  const auto found = links_.find(device_id);
  if (found == links_.end()) return;
  const auto link = channel == Channel::account ? found->second.account : found->second.mcp;
  if (!link) return;
  log_line("device " + device_id + " opened a newer " + std::string(channel_name(channel)) +
           " channel at another instance; closing the one here");
  // As in attach, requests on the replaced mcp link fail before it closes.
  if (channel == Channel::mcp) abandon(link.get());
  link->close();
}

void Gateway::go_away() {
  stopping_ = true;
  if (cluster_) cluster_->go_away();
  // Only unanswered requests end as stopping; answered ones still return their results.
  for (auto& [id, pending] : pending_) {
    if (!pending->result) {
      pending->stopping = true;
      pending->link = nullptr;
      pending->timer.cancel();
    }
  }
  // A close may detach synchronously; take copies first.
  std::vector<std::shared_ptr<DeviceLink>> links;
  for (const auto& [device_id, device_links] : links_) {
    if (device_links.account) links.push_back(device_links.account);
    if (device_links.mcp) links.push_back(device_links.mcp);
  }
  for (const auto& link : links) link->go_away();
}

std::size_t Gateway::open_channels() const {
  std::size_t open = 0;
  for (const auto& [device_id, device_links] : links_) open += bool(device_links.account) + bool(device_links.mcp);
  return open;
}

asio::awaitable<FsOutcome> Gateway::request(const std::string& device_id, json members,
                                            std::optional<std::chrono::milliseconds> timeout) {
  if (stopping_) co_return FsOutcome{FsOutcome::Kind::stopping, {}};
  // The limit covers time spent waiting in line as well as the device's reply.
  const auto limit = timeout ? *timeout : fs_timeout_;
  // Forwarded only on a cluster when this instance lacks the mcp channel; otherwise queued here,
  // where send() reports offline if no channel is open.
  if (cluster_ && !online(device_id, Channel::mcp)) {
    co_return co_await cluster_->forward(device_id, std::move(members), limit);
  }
  co_return co_await queue_.run(device_id, std::move(members), limit);
}

asio::awaitable<FsOutcome> Gateway::request_here(const std::string& device_id, json members,
                                                 std::chrono::milliseconds timeout) {
  if (stopping_) co_return FsOutcome{FsOutcome::Kind::stopping, {}};
  co_return co_await queue_.run(device_id, std::move(members), timeout);
}

asio::awaitable<OnlineChannels> Gateway::online_channels() {
  OnlineChannels online;
  // Remote channels first, then this instance's own, so a channel opened here is included even
  // before it is written.
  if (cluster_) online = co_await cluster_->online_elsewhere();
  // This instance's own channels from memory: opened or closed a moment ago, perhaps not
  // written yet.
  for (const auto& [device_id, links] : links_) {
    if (links.account) online.account.insert(device_id);
    if (links.mcp) online.mcp.insert(device_id);
  }
  co_return online;
}

asio::awaitable<std::set<std::string>> Gateway::online_devices() {
  const auto channels = co_await online_channels();
  std::set<std::string> online;
  // A device needs both channels. For example, one with account here and mcp at another instance
  // counts as online.
  for (const auto& device_id : channels.account) {
    if (channels.mcp.contains(device_id)) online.insert(device_id);
  }
  co_return online;
}

asio::awaitable<FsOutcome> Gateway::send(const std::string& device_id, json members,
                                         std::chrono::milliseconds timeout) {
  // Checked again because the job may have waited in line while go_away() ran.
  if (stopping_) co_return FsOutcome{FsOutcome::Kind::stopping, {}};
  const auto found = links_.find(device_id);
  if (found == links_.end() || !found->second.mcp) co_return FsOutcome{FsOutcome::Kind::offline, {}};
  const auto link = found->second.mcp;

  auto pending = std::make_shared<Pending>(executor_);
  const std::string id = secrets::new_uuid();
  pending->device_id = device_id;
  pending->link = link.get();
  // type and id overwrite any members of the same name the caller passed.
  members["type"] = kavro::request_type;
  members["id"] = id;
  // Registered before the frame goes out, so an answer always finds its request.
  pending_[id] = pending;
  pending->timer.expires_after(timeout);
  link->send(members.dump());

  co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Erased however the wait ended, so a late fs_result is ignored as answering no open request.
  pending_.erase(id);

  if (pending->result) {
    const auto& r = *pending->result;
    const auto error = r.find("error");
    // For example, {"ok":false,"error":busy_text} is reported as busy but keeps the device's
    // result.
    const bool busy = r.contains("ok") && r.at("ok") == json(false) && error != r.end() && error->is_string() &&
                      error->get<std::string>() == kavro::busy_text;
    co_return FsOutcome{busy ? FsOutcome::Kind::busy : FsOutcome::Kind::answered, std::move(*pending->result),
                        std::move(pending->text)};
  }
  if (pending->stopping) co_return FsOutcome{FsOutcome::Kind::stopping, {}};
  // Neither answered nor stopping: disconnected if abandon() ran, otherwise the timer expired.
  co_return FsOutcome{pending->disconnected ? FsOutcome::Kind::disconnected : FsOutcome::Kind::timed_out, {}};
}

}  // namespace service
