#pragma once

#include <string>

#include "core/channel.hpp"

struct SessionOutcome;

// What the supervision loop does after a session: the line it logs and how long it waits.

// The back-off after a failed session, in seconds: 1, 2, 4, 8, 16, then 30 for ever.
inline constexpr long kFirstRetrySeconds = 1;
long next_retry_delay(long delay);

// The log line for a session failure, one fixed line per failure class (none for success).
std::string failure_line(Channel channel, const SessionOutcome& outcome);
