#pragma once

#include <string_view>

// The agent's log: plain lines, each written whole with one system call so that lines of the
// two channels never interleave. Standard output carries only the "transport connected" lines.
namespace agent_log {

void out(std::string_view line);
void err(std::string_view line);

}  // namespace agent_log
