#pragma once

#include <string>

// Why the agent could not start. `quoted` errors are the agent's own messages and are written
// as a quoted string; the others (system errors, NotPresent) as they stand.
struct StartupError {
  std::string text;
  bool quoted = true;
};

// The one line written to standard error: "Error: " and the error.
std::string startup_error_line(const StartupError& error);
