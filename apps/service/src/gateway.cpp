/*
 * Tracks, per device id, at most one live link on each of two channels, and carries file-system
 * requests over a device's mcp link. request registers a Pending under a fresh UUID, sends it, and
 * sleeps on that Pending's timer. deliver, abandon or the timer's expiry wakes it, and the
 * Pending's fields then decide the outcome. attach replaces older links and records last-seen
 * times; detach and close_device drop links and abandon requests waiting on mcp ones. The maps are
 * used without any locking.
 */
#include "gateway.hpp"

#include "log.hpp"
#include "secrets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace service {

namespace asio = boost::asio;
using json = nlohmann::json;

const char* channel_name(Channel channel) { return channel == Channel::account ? "account" : "mcp"; }

// On wake-up, a set result means answered, a set disconnected means the link went away, and
// neither means the timer ran out.
struct Gateway::Pending {
  explicit Pending(asio::any_io_executor ex) : timer(std::move(ex)) {}
  std::string device_id;
  const DeviceLink* link = nullptr;
  asio::steady_timer timer;
  std::optional<json> result;
  bool disconnected = false;
};

Gateway::Gateway(asio::any_io_executor executor, Pairings& pairings, Store& store,
                 const Clock& clock, std::chrono::milliseconds fs_timeout)
    : executor_(std::move(executor)),
      pairings_(pairings),
      store_(store),
      clock_(clock),
      fs_timeout_(fs_timeout) {}

// Only the exact prefix "Bearer " followed by at least one character reaches pairing
// authentication; anything else is refused without a lookup.
std::optional<Device> Gateway::admit(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer ";
  if (authorization.size() <= scheme.size() || authorization.substr(0, scheme.size()) != scheme) {
    return std::nullopt;
  }
  return pairings_.authenticate(std::string(authorization.substr(scheme.size())));
}

void Gateway::attach(const std::string& device_id, Channel channel,
                     std::shared_ptr<DeviceLink> link) {
  // links_[device_id] creates the entry on first use. An older link on the same slot has its
  // waiting requests abandoned and is closed, so the newest one wins.
  auto& slot = channel == Channel::account ? links_[device_id].account : links_[device_id].mcp;
  if (slot) {
    abandon(slot.get());
    slot->close();
  }
  slot = std::move(link);
  seen(device_id, channel);
}

void Gateway::detach(const std::string& device_id, Channel channel, const DeviceLink* link) {
  const auto found = links_.find(device_id);
  if (found != links_.end()) {
    auto& slot = channel == Channel::account ? found->second.account : found->second.mcp;
    // A replaced link that detaches late leaves its successor in place. The entry goes once both
    // slots are empty.
    if (slot.get() == link) slot.reset();
    if (!found->second.account && !found->second.mcp) links_.erase(found);
  }
  // Requests remember the link they were sent on rather than the slot, so they are abandoned even
  // when a newer link already fills it.
  if (channel == Channel::mcp) abandon(link);
}

void Gateway::abandon(const DeviceLink* link) {
  // Requests sent on this link will never be answered now.
  for (auto& [id, pending] : pending_) {
    // Answered requests keep their result; cancelling the timer resumes the waiting request, which
    // then reports disconnected.
    if (pending->link == link && !pending->result) {
      pending->disconnected = true;
      pending->link = nullptr;
      pending->timer.cancel();
    }
  }
}

void Gateway::seen(const std::string& device_id, Channel channel) {
  store_.touch_device(device_id, channel == Channel::account ? SeenChannel::account : SeenChannel::mcp,
                      clock_.now());
}

bool Gateway::online(const std::string& device_id, Channel channel) const {
  const auto found = links_.find(device_id);
  if (found == links_.end()) return false;
  return channel == Channel::account ? bool(found->second.account) : bool(found->second.mcp);
}

void Gateway::deliver(const std::string& device_id, const json& result) {
  const auto id = result.find("id");
  if (id == result.end() || !id->is_string()) {
    log_line("device " + device_id + " sent an fs_result without a request id; ignored");
    return;
  }
  // After request resumes it erases its entry, so an answer arriving later is ignored here.
  const auto found = pending_.find(id->get<std::string>());
  // Only the device a request went to may answer it.
  if (found == pending_.end() || found->second->device_id != device_id || found->second->result ||
      found->second->disconnected) {
    log_line("device " + device_id + " sent an fs_result for no open request; ignored");
    return;
  }
  found->second->result = result;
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

asio::awaitable<FsOutcome> Gateway::request(const std::string& device_id, json members,
                                            std::optional<std::chrono::milliseconds> timeout) {
  const auto found = links_.find(device_id);
  if (found == links_.end() || !found->second.mcp) co_return FsOutcome{FsOutcome::Kind::offline, {}};
  const auto link = found->second.mcp;

  // Held both by pending_ and by this frame, so it stays readable after the map entry is erased.
  auto pending = std::make_shared<Pending>(executor_);
  const std::string id = secrets::new_uuid();
  pending->device_id = device_id;
  pending->link = link.get();
  // These two members overwrite any the caller supplied.
  members["type"] = "fs_request";
  members["id"] = id;
  pending_[id] = pending;
  pending->timer.expires_after(timeout ? *timeout : fs_timeout_);
  link->send(members.dump());

  co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  pending_.erase(id);

  if (pending->result) {
    const auto& r = *pending->result;
    const auto error = r.find("error");
    // Busy only when ok is exactly false and error equals kBusyRefusal; any other answer, failures
    // included, counts as answered.
    const bool busy = r.contains("ok") && r.at("ok") == json(false) && error != r.end() &&
                      error->is_string() &&
                      error->get<std::string>() == kBusyRefusal;
    co_return FsOutcome{busy ? FsOutcome::Kind::busy : FsOutcome::Kind::answered, r};
  }
  co_return FsOutcome{pending->disconnected ? FsOutcome::Kind::disconnected
                                            : FsOutcome::Kind::timed_out,
                      {}};
}

}  // namespace service
