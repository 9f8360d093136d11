#pragma once

#include <chrono>

// The length of the agent's "seconds" (back-off waits, heartbeat period). Always one real
// second, except under the test suite, which may shorten it through the environment so that
// waits of half a minute pass in a fraction of that.
namespace agent_clock {

// Reads the optional scale once; called at start-up before any wait.
void configure_from_environment();

std::chrono::steady_clock::duration seconds(long count);

}  // namespace agent_clock
