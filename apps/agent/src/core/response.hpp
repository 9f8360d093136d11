#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/outcome.hpp"

namespace operations {

// The request's `id` when it is a string, else the empty string.
std::string request_id(const nlohmann::json& request);

// The "fs_result" object for an outcome: `data` on success, `error` on failure.
nlohmann::json response(std::string_view id, const Outcome& outcome);

// The JSON text of that object, written straight into one buffer.
std::string response_text(std::string_view id, const Outcome& outcome);

}  // namespace operations
