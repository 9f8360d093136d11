#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace service {

// Why a request failed while the instance stops; the device reconnects to another instance.
inline constexpr std::string_view kStoppingText = "this service instance is stopping; try again";

// How an operation request to a device ended.
struct FsOutcome {
  enum class Kind { answered, busy, offline, timed_out, disconnected, stopping };
  Kind kind = Kind::offline;
  nlohmann::json result;  // the device's fs_result when answered or busy
  std::string text;       // the same as the device sent it: JSON, checked by the parse
};

}  // namespace service
