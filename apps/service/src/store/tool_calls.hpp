#pragma once

#include "store/database.hpp"
#include "store/devices.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace service {

// One MCP tool call on a device, as the account page's "Recent activity" shows it.
struct ToolCall {
  std::string device_id;
  std::int64_t time = 0;
  std::string token_name;
  std::string tool;
  std::string path;  // never contents or output
  std::string outcome;
  std::int64_t duration_ms = 0;
};

// The tool calls of each device, newest kept, written together with last-seen times.
class ToolCallStore {
 public:
  ToolCallStore(Database& db, DeviceStore& devices) : db_(db), devices_(devices) {}
  ToolCallStore(const ToolCallStore&) = delete;
  ToolCallStore& operator=(const ToolCallStore&) = delete;

  static constexpr std::size_t kToolCallsKept = 100;
  // Records calls (in their order) and last-seen times in one transaction, and keeps only the
  // newest kToolCallsKept calls of each device.
  void record_activity(const std::vector<ToolCall>& calls, const std::vector<SeenTime>& seen);
  // Newest first.
  std::vector<ToolCall> tool_calls(const std::string& device_id);

 private:
  Database& db_;
  DeviceStore& devices_;
};

}  // namespace service
