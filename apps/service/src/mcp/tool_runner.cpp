#include "mcp/tool_runner.hpp"

#include "http/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <set>
#include <variant>

namespace service::mcp {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

std::string label(const Device& device) { return device.name + " (" + device.id + ")"; }

std::string joined(const std::vector<Device>& devices) {
  std::string out;
  for (const auto& d : devices) out += (out.empty() ? "" : ", ") + label(d);
  return out;
}

// The device a call names, or the one online device; else the sentence that says why not.
// online: the devices whose channels are both open, at this instance or another.
std::variant<Device, std::string> choose_device(Store& store, const std::set<std::string>& online,
                                                const json& arguments) {
  std::vector<Device> active;
  for (auto& d : store.devices().all()) {
    if (!d.revoked_at) active.push_back(std::move(d));
  }
  const auto named = arguments.find("device");
  if (named != arguments.end()) {
    const auto wanted = named->get<std::string>();
    for (const auto& d : active) {
      if (d.id == wanted) return d;
    }
    std::vector<Device> same_name;
    for (const auto& d : active) {
      if (d.name == wanted) same_name.push_back(d);
    }
    if (same_name.size() == 1) return same_name.front();
    if (same_name.size() > 1) {
      return "several devices are named \"" + wanted + "\": " + joined(same_name) + "; give the device id instead";
    }
    return "no paired device has the id or name \"" + wanted + "\"" +
           (active.empty() ? std::string() : "; paired devices: " + joined(active));
  }
  std::vector<Device> up;
  for (const auto& d : active) {
    if (online.contains(d.id)) up.push_back(d);
  }
  if (up.size() == 1) return up.front();
  if (up.empty()) {
    return active.empty() ? std::string("no device is paired with this Kavro account")
                          : "no device is online; paired devices: " + joined(active);
  }
  return "several devices are online (" + joined(up) + "); name one with the device argument";
}

// A device's "fs_result" is checked before any member is used: `ok` a boolean, then `data` an
// object or `error` a string.
bool succeeded(const json& result) {
  const auto ok = result.find("ok");
  const auto data = result.find("data");
  return ok != result.end() && ok->is_boolean() && ok->get<bool>() && data != result.end() && data->is_object();
}

bool refused(const json& result) {
  const auto ok = result.find("ok");
  const auto error = result.find("error");
  return ok != result.end() && ok->is_boolean() && !ok->get<bool>() && error != result.end() && error->is_string();
}

std::string outcome_sentence(const FsOutcome& outcome, const Device& device, std::chrono::milliseconds limit) {
  switch (outcome.kind) {
    case FsOutcome::Kind::answered:
      if (refused(outcome.result)) return outcome.result.at("error").get<std::string>();
      return "device " + label(device) + " sent an answer that is not a valid fs_result";
    case FsOutcome::Kind::busy:
      return "device is busy";
    case FsOutcome::Kind::offline:
      return "device " + label(device) + " is offline";
    case FsOutcome::Kind::disconnected:
      return "device " + label(device) + " disconnected before answering";
    case FsOutcome::Kind::stopping:
      return std::string(kStoppingText);
    case FsOutcome::Kind::timed_out:
      break;
  }
  return "device " + label(device) + " did not answer within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds";
}

}  // namespace

json tool_error(const std::string& message) {
  return json{{"content", json::array({{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

ToolRunner::ToolRunner(Store& store, DatabaseWork& database_work, ActivityWriter& activity, Gateway& gateway,
                       const Clock& clock, std::chrono::milliseconds time_limit)
    : store_(store),
      database_work_(database_work),
      activity_(activity),
      gateway_(gateway),
      clock_(clock),
      time_limit_(time_limit) {}

json ToolRunner::list_devices(const std::set<std::string>& online) {
  json devices = json::array();
  // Last-seen times waiting in the writer count too.
  activity_.flush();
  for (const auto& d : store_.devices().all()) {
    if (d.revoked_at) continue;
    std::optional<std::int64_t> seen = d.last_seen_account;
    if (d.last_seen_mcp && (!seen || *d.last_seen_mcp > *seen)) seen = d.last_seen_mcp;
    devices.push_back(json{{"id", d.id},
                           {"name", d.name},
                           {"online", online.contains(d.id)},
                           {"lastSeen", seen ? json(*seen) : json(nullptr)}});
  }
  const json data{{"devices", devices}};
  return json{{"content", json::array({{{"type", "text"}, {"text", data.dump()}}})}, {"structuredContent", data}};
}

asio::awaitable<json> ToolRunner::call(const Caller& caller, const Tool& tool, const json& arguments) {
  const auto started = std::chrono::steady_clock::now();
  const auto path = logged_path(arguments);
  std::string device_id = "-";
  std::string outcome_text = "ok";
  json result;

  if (tool.operation.empty()) {
    const auto online = co_await gateway_.online_devices();
    result = co_await database_work_.run([&] { return list_devices(online); });
  } else {
    // Which devices are online matters only when the call names none.
    std::set<std::string> online;
    if (!arguments.contains("device")) online = co_await gateway_.online_devices();
    auto chosen = co_await database_work_.run([&] { return choose_device(store_, online, arguments); });
    if (const auto* why = std::get_if<std::string>(&chosen)) {
      result = tool_error(*why);
      outcome_text = "error: " + *why;
    } else {
      const auto& device = std::get<Device>(chosen);
      device_id = device.id;
      auto outcome = co_await gateway_.request(device.id, operation_request(tool, arguments), time_limit_);
      if (outcome.kind == FsOutcome::Kind::answered && succeeded(outcome.result)) {
        auto& data = outcome.result.at("data");
        const auto content = data.find("content");
        std::string text = tool.operation == "read" && content != data.end() && content->is_string()
                               ? content->get<std::string>()
                               : data.dump();
        // Moved, not copied: a read's content is the largest part of the answer.
        result = json{{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})},
                      {"structuredContent", std::move(data)}};
      } else {
        const auto sentence = outcome_sentence(outcome, device, time_limit_);
        result = tool_error(sentence);
        outcome_text = "error: " + sentence;
      }
    }
  }

  const auto duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Paths only: never file contents, commands or their output.
  log_line("tool call: token \"" + caller.name + "\", device " + device_id + ", " + std::string(tool.name) +
           (path.empty() ? "" : " " + path) + ", " + outcome_text + ", " + std::to_string(duration) + " ms");
  if (device_id != "-") {
    // The answer leaves only once its record is committed: a call answered is never lost, even
    // if the process is killed right after. Should the database fail, the answer still goes (the
    // device has done the operation) and the writer logs the loss.
    // A named value: gcc 12 destroys a temporary in a co_await expression twice.
    ToolCall record{device_id, clock_.now(), caller.name, std::string(tool.name), path, outcome_text, duration};
    co_await activity_.record(std::move(record));
  }
  co_return result;
}

}  // namespace service::mcp
