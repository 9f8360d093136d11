#pragma once

#include "http/router.hpp"

#include <vector>

namespace service {

// The account pages' files, compiled into the program ("/account/", "/account/app.css",
// "/account/app.js"), and "/" sending a browser to them.
std::vector<Route> page_routes();

}  // namespace service
