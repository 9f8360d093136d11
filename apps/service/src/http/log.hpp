#pragma once

#include <string_view>

namespace service {

// One line on standard error with a UTC time stamp. Callers never pass credentials, sign-in
// tokens or cookies: request lines carry the path without its query.
void log_line(std::string_view text);

}  // namespace service
