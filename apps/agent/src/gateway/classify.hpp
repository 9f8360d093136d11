#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "core/channel.hpp"

// What a text frame from the gateway is, decided before anything acts on it.
namespace incoming {

// "ready" or "pong", exactly: the gateway accepted the session or answered a heartbeat.
struct Acknowledgment {};
// An "fs_request" on the mcp channel, parsed.
struct Request {
  nlohmann::json request;
};
// Anything else: the session ends, and `reason` (one of the texts below) goes to the log.
struct Refusal {
  std::string_view reason;
};
using Classified = std::variant<Acknowledgment, Request, Refusal>;

// Why a message was refused.
inline constexpr std::string_view account_operations = "Account Gateway cannot issue file or terminal operations";
inline constexpr std::string_view nested_too_deeply = "Remote message nested too deeply";
inline constexpr std::string_view not_json = "Remote message is not valid JSON";
inline constexpr std::string_view unsupported = "Unsupported remote message";
// A binary frame or a pong the agent never asked for; the session loop sees those.
inline constexpr std::string_view unexpected_frame = "Unexpected remote message; refusing to execute anything";

Classified classify(std::string_view text, Channel channel);

}  // namespace incoming
