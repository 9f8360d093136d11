#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Every JSON text the agent writes: compact, object members in ascending byte order
// (nlohmann's std::map ordering), invalid UTF-8 replaced by U+FFFD.
inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
