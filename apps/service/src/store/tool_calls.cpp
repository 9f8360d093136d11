#include "store/tool_calls.hpp"

#include <set>

namespace service {

void ToolCallStore::record_activity(const std::vector<ToolCall>& calls, const std::vector<SeenTime>& seen) {
  if (calls.empty() && seen.empty()) return;
  db_.transaction([&] {
    std::set<std::string> devices;
    for (const auto& call : calls) {
      Statement insert(db_,
                       "INSERT INTO tool_calls (device_id, time, token_name, tool, path, outcome, "
                       "duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      insert.bind(1, call.device_id).bind(2, call.time).bind(3, call.token_name).bind(4, call.tool);
      insert.bind(5, call.path).bind(6, call.outcome).bind(7, call.duration_ms).run();
      devices.insert(call.device_id);
    }
    // Only the newest calls of each device are kept: what is older than the oldest of them goes
    // (found on the index by the device, without a scan of the device's calls).
    for (const auto& device_id : devices) {
      Statement trim(db_,
                     "DELETE FROM tool_calls WHERE device_id = ?1 AND seq <= (SELECT seq FROM tool_calls "
                     "WHERE device_id = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)");
      trim.bind(1, device_id).bind(2, static_cast<std::int64_t>(kToolCallsKept)).run();
    }
    for (const auto& s : seen) devices_.touch_device(s.device_id, s.channel, s.time);
  });
}

std::vector<ToolCall> ToolCallStore::tool_calls(const std::string& device_id) {
  Statement s(db_,
              "SELECT device_id, time, token_name, tool, path, outcome, duration_ms FROM tool_calls "
              "WHERE device_id = ?1 ORDER BY seq DESC LIMIT ?2");
  s.bind(1, device_id).bind(2, static_cast<std::int64_t>(kToolCallsKept));
  std::vector<ToolCall> out;
  while (s.step()) {
    out.push_back(ToolCall{s.text(0), s.integer(1), s.text(2), s.text(3), s.text(4), s.text(5), s.integer(6)});
  }
  return out;
}

}  // namespace service
