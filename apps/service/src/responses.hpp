#pragma once

#include <boost/beast/http.hpp>

namespace service {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// An answer with the headers every route of the service sends: never cached, never sniffed,
// no referrer.
Response base_response(boost::beast::http::status status, const Request& request);

}  // namespace service
