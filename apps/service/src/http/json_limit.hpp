#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace service {

// Arrays and objects nested deeper than this are refused before any value is built.
inline constexpr std::size_t kMaxJsonDepth = 32;

enum class JsonError { none, malformed, too_deep };

struct ParsedJson {
  nlohmann::json value;  // discarded unless error is none
  JsonError error = JsonError::none;
};

// Every JSON text the service reads from outside (HTTP bodies, gateway messages) goes through
// here, so a peer cannot make it build (or tear down) an arbitrarily deep value.
ParsedJson parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// True when the text opens more than max_depth arrays or objects at once; strings are skipped.
bool json_too_deep(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// "JSON nested deeper than 32 levels" and the like, for error bodies and log lines.
const char* json_error_text(JsonError error);

}  // namespace service
