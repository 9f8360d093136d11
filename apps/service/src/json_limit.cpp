#include "json_limit.hpp"

namespace service {

bool json_too_deep(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer is the parser's to refuse; it must not hide a later opener.
      --depth;
    }
  }
  return false;
}

ParsedJson parse_json(std::string_view text, std::size_t max_depth) {
  if (json_too_deep(text, max_depth)) return {nlohmann::json(), JsonError::too_deep};
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return {nlohmann::json(), JsonError::malformed};
  return {std::move(value), JsonError::none};
}

static_assert(kMaxJsonDepth == 32, "the refusal text names the depth");

const char* json_error_text(JsonError error) {
  switch (error) {
    case JsonError::none:
      return "";
    case JsonError::malformed:
      return "malformed JSON";
    case JsonError::too_deep:
      return "JSON nested deeper than 32 levels";
  }
  return "";
}

}  // namespace service
