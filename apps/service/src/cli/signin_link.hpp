#pragma once

#include "cli/options.hpp"

#include <string>

namespace service {

// `kavro-service signin-link`: asks the running service, over its admin route, for a fresh
// one-time sign-in address and answers it, on the public origin when one is configured. The
// admin token is read from the file the service wrote next to its database. Throws with a
// sentence for the user on failure.
std::string request_signin_link(const Options& options);

}  // namespace service
