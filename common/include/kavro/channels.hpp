#pragma once

#include <string_view>

// The two WebSocket channels between the agent and the service's gateway, and the fixed texts
// sent over them. The agent speaks them, the service (and its load tool) answers them, the
// desktop app builds the addresses and reads the names back from the status files: one
// definition keeps every end in step.
namespace kavro {

enum class Channel { account, mcp };

// Each channel's name in log lines and status files.
inline constexpr std::string_view account_channel_name = "account";
inline constexpr std::string_view mcp_channel_name = "mcp";

// Each channel's path on the gateway, below the service's origin.
inline constexpr std::string_view account_channel_path = "/agent/ws";
inline constexpr std::string_view mcp_channel_path = "/beta/agent/ws";

constexpr std::string_view channel_name(Channel channel) {
  return channel == Channel::account ? account_channel_name : mcp_channel_name;
}

constexpr std::string_view channel_path(Channel channel) {
  return channel == Channel::account ? account_channel_path : mcp_channel_path;
}

// The port of a service on this machine when none is configured: the service listens there,
// the agent and the desktop app look for it there.
inline constexpr unsigned short local_service_port = 8788;

// The gateway's acknowledgments, exact texts: the session is accepted; a heartbeat is answered.
inline constexpr std::string_view ready_word = "ready";
inline constexpr std::string_view pong_word = "pong";

// The heartbeats: a JSON object whose "type" is the word on the account channel, the bare word
// (not JSON) on the mcp channel. The gateway takes either on either channel.
inline constexpr std::string_view heartbeat_word = "heartbeat";
inline constexpr std::string_view account_heartbeat = R"({"type":"heartbeat"})";
inline constexpr std::string_view mcp_heartbeat = heartbeat_word;

// The "type" of an operation request (gateway to agent) and of its answer (agent to gateway).
inline constexpr std::string_view request_type = "fs_request";
inline constexpr std::string_view result_type = "fs_result";

// The "error" of the answer to a request that arrives while the agent runs another one; the
// service tells a busy device from a failed operation by this text.
inline constexpr std::string_view busy_text = "Kavro agent is already handling another operation";

}  // namespace kavro
