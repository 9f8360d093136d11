#pragma once

#include <chrono>

// The length of the agent's "seconds" (back-off waits, heartbeat period). Always one real
// second, except under the test suite, which sets KAVRO_TEST_TIME_SCALE_MS (1 to 60000
// milliseconds per second) so that waits of half a minute pass quickly, or a wait lasts long
// enough to be interrupted in the middle.
namespace agent_clock {

// Reads the optional scale once; called at start-up before any wait.
void configure_from_environment();

std::chrono::steady_clock::duration seconds(long count);

}  // namespace agent_clock
