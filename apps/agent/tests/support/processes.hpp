#pragma once

#include <sys/types.h>

namespace testing_support {

// Whether a process with this id exists at all (a zombie counts).
bool process_exists(pid_t pid);

// Whether `pid` is still running: a zombie has ended (whoever adopted it may reap it late).
bool process_running(pid_t pid);

// Waits until `pid` no longer runs; false when it still does after a generous while.
bool eventually_ended(pid_t pid);

}  // namespace testing_support
