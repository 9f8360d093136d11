#pragma once

#include "cli/options.hpp"

#include <ostream>

namespace service {

// `kavro-service token create`: adds an access token to the database (running service or
// not; SQLite serialises the writes) and prints it once. Returns the exit status.
int run_token_command(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace service
