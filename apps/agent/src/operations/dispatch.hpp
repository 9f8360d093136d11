#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "operations/outcome.hpp"

namespace policy {
struct AccessSettings;
}

namespace operations {

// Answers one "fs_request" with its "fs_result". Never fails: every problem is an `ok` false
// response. Only "exec" suspends.
boost::asio::awaitable<nlohmann::json> handle(nlohmann::json request);

// The same answer as the JSON text that goes on the wire, without an intermediate object.
boost::asio::awaitable<std::string> handle_text(nlohmann::json request);

// The nine file operations: path resolution and guard, then the operation itself.
Outcome operate_fs(const policy::AccessSettings& settings, const std::filesystem::path& home,
                   std::string_view operation, const nlohmann::json& request);

}  // namespace operations
