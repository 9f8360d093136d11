/*
 * Parses request bodies with a nesting limit checked on the raw text first, so the JSON parser
 * never sees a value nested deeper than max_depth. Failures come back as a JsonError value rather
 * than an exception, and each error kind has a fixed refusal text.
 */
#include "json_limit.hpp"

#include <kavro/json_nesting.hpp>

namespace service {

bool json_too_deep(std::string_view text, std::size_t max_depth) { return !kavro::nesting_within(text, max_depth); }

ParsedJson parse_json(std::string_view text, std::size_t max_depth) {
  if (json_too_deep(text, max_depth)) return {nlohmann::json(), JsonError::too_deep};
  // With exceptions off, bad input yields a discarded value instead of throwing.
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
