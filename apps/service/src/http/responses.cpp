/*
 * Builds a response with the given status and HTTP version plus the fixed headers every answer
 * shares; callers add the body and content type.
 */
#include "http/responses.hpp"

namespace service {

namespace http = boost::beast::http;

Response base_response(http::status status, unsigned version) {
  Response response{status, version};
  response.set(http::field::server, "kavro-service");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  return response;
}

}  // namespace service
