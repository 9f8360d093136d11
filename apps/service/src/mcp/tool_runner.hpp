#pragma once

#include "gateway/activity_writer.hpp"
#include "store/database_work.hpp"
#include "store/clock.hpp"
#include "gateway/gateway.hpp"
#include "mcp/authenticator.hpp"
#include "mcp/tools.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>

namespace service::mcp {

// Carries out one tools/call whose tool and arguments are valid: picks the device, sends the
// operation through the gateway (where it waits its turn behind the device's other
// operations), shapes the tool result, and logs and records the call.
class ToolRunner {
 public:
  ToolRunner(Store& store, DatabaseWork& database_work, ActivityWriter& activity, Gateway& gateway, const Clock& clock,
             std::chrono::milliseconds time_limit);

  // A CallToolResult: `content`, `structuredContent` on success, `isError` on failure.
  boost::asio::awaitable<nlohmann::json> call(const Caller& caller, const Tool& tool, const nlohmann::json& arguments);

 private:
  nlohmann::json list_devices(const std::set<std::string>& online);

  Store& store_;
  DatabaseWork& database_work_;
  ActivityWriter& activity_;
  Gateway& gateway_;
  const Clock& clock_;
  std::chrono::milliseconds time_limit_;
};

// A tool result with isError true and one sentence.
nlohmann::json tool_error(const std::string& message);

}  // namespace service::mcp
