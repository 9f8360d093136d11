#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_text.hpp"
#include "core/outcome.hpp"

namespace testing_support {

// An operation's outcome as one line for assertion messages.
inline std::string describe(const operations::Outcome& outcome) {
  if (const auto* m = std::get_if<operations::Message>(&outcome)) return "message: " + std::string(m->text);
  if (const auto* text = std::get_if<operations::JsonText>(&outcome)) return "data: " + text->text;
  return "data: " + json_text(std::get<nlohmann::json>(outcome));
}

// The message of a failed outcome, or "(success)".
inline std::string_view message(const operations::Outcome& outcome) {
  const auto* m = std::get_if<operations::Message>(&outcome);
  return m ? m->text : "(success)";
}

// An answer through the gateway as one line for assertion messages.
inline std::string text_of(const std::optional<nlohmann::json>& response) {
  return response ? json_text(*response) : "(no response)";
}

}  // namespace testing_support
