#pragma once

#include <nlohmann/json.hpp>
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

// What every operation yields: its result object (the response's `data`) or a message.
using Outcome = OrMessage<nlohmann::json>;

}  // namespace operations
