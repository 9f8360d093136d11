#pragma once

#include <ostream>

#include <boost/beast/http/verb.hpp>

#include <cstddef>
#include <string_view>

namespace service {

// What a route accepts in a request body: how many bytes at most (more is answered 413), and
// whether the body is JSON, which must then be declared as Content-Type application/json
// (otherwise 415; a cross-site page cannot send that without a preflight).
struct RouteLimits {
  std::size_t max_body_bytes;
  bool json_body;
};

RouteLimits route_limits(boost::beast::http::verb method, std::string_view path);

// "application/json", in any letter case and with or without parameters such as charset.
bool is_json_content_type(std::string_view content_type);

}  // namespace service
