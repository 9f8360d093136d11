#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace operations {

// One of the fixed English texts of messages.hpp; never formatted.
struct Message {
  std::string_view text;
  friend bool operator==(const Message&, const Message&) = default;
};

// A value, or the message that says why there is none.
template <class T>
using OrMessage = std::variant<T, Message>;

// A result object already written as JSON text, compact, members in ascending byte order (the
// bytes json_text.hpp would write for it): for a large answer that needs no JSON value of its own.
struct JsonText {
  std::string text;
};

// What every operation yields: its result object (the response's `data`), as a value or as its
// text, or the message that says why there is none.
using Outcome = std::variant<nlohmann::json, Message, JsonText>;

}  // namespace operations
