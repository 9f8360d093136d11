#pragma once

#include <boost/beast/http.hpp>

namespace service {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Every answer of the service starts here, with the headers that all of them carry: never
// cached (a route whose answer may be kept says so afterwards), never sniffed, no referrer.
// The routes, the MCP endpoint, OAuth and the connection's own refusals alike.
Response base_response(boost::beast::http::status status, unsigned version);
inline Response base_response(boost::beast::http::status status, const Request& request) {
  return base_response(status, request.version());
}

}  // namespace service
