#pragma once

#include "http/responses.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// What a route accepts in a request body: how many bytes at most (more is answered 413), and
// whether the body is JSON, which must then be declared as Content-Type application/json
// (otherwise 415; a cross-site page cannot send that without a preflight).
struct RouteLimits {
  std::size_t max_body_bytes;
  bool json_body;
};

// What a route without a body worth more carries (sign-out, approvals, revocations, pages).
inline constexpr RouteLimits kSmallBody{16 * 1024, false};

// Who may call a route, decided from the request's header before any body is read.
enum class Access {
  anyone,
  account,  // a signed-in browser session (with its CSRF token on state changes) or the admin token
  token,    // an access token for /mcp (personal or OAuth), from an allowed origin and host
};

// What a gate decided from a request's header.
struct Admission {
  bool authenticated = false;  // a credential was shown: the route's full body limit applies
  std::optional<Response> refusal;
  std::any caller;  // what the gate found out about the caller, for the route's handler
};

// Decides an access kind for one request; it may ask the database (run it on its thread).
using Gate = std::function<Admission(const Request& header)>;

// One request as a route's handler sees it.
struct RouteCall {
  const Request& request;
  std::string_view peer;    // "address:port" of the client, or what a trusted proxy forwards
  std::string_view id;      // the {id} segment of the path, when the route's pattern has one
  const std::any& caller;   // from the route's gate
};

using Handler = std::function<boost::asio::awaitable<Response>(const RouteCall& call)>;

using Methods = std::vector<boost::beast::http::verb>;
inline const Methods kAnyMethod{};
inline const Methods kGet{boost::beast::http::verb::get, boost::beast::http::verb::head};
inline const Methods kPost{boost::beast::http::verb::post};

struct Route {
  Methods methods;  // empty: any method
  // "/exact", "/prefix/{id}/suffix" (one segment, not empty), or "/prefix/*" (everything under
  // it, for a module's own answer to a path it does not know).
  std::string pattern;
  RouteLimits limits;
  Access access;
  Handler handler;
  // The handler answers JSON nested too deeply itself, in its protocol's form; for every other
  // route the router refuses it before the handler runs.
  bool own_depth_errors = false;
  // The handler's work is dropped when the client closes the connection before the answer.
  bool ends_when_caller_leaves = false;
  // Refusals sent before the handler (too many connections, the gate's, a body too large or
  // not JSON) pass through this, e.g. so that a page allowed to call the route can read them.
  std::function<Response(const Request& header, Response refusal)> dress_refusal;
};

// The route a request goes to, and its {id} segment.
struct RouteMatch {
  const Route& route;
  std::string id;
};

// Every HTTP route of the service in one table, and the gates of the access kinds. A request's
// route is found once, from its header: the exact pattern for its method before one for any
// method, then the longest "/prefix/*" the same way; else the router's own 404.
class Router {
 public:
  explicit Router(std::map<Access, Gate> gates);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Throws std::logic_error for a route whose method and pattern another route has already,
  // whose pattern is malformed, or whose access kind has no gate.
  void add(std::vector<Route> routes);

  RouteMatch find(boost::beast::http::verb method, std::string_view path) const;
  // The route's gate for the request's header; a route open to anyone admits without asking.
  Admission admit(const Route& route, const Request& header) const;
  // The route's handler, behind the one nesting check of the bodies the handlers read.
  boost::asio::awaitable<Response> call(const Route& route, const RouteCall& call) const;

 private:
  std::map<Access, Gate> gates_;
  std::vector<Route> routes_;
  Route not_found_;
};

// "application/json", in any letter case and with or without parameters such as charset.
bool is_json_content_type(std::string_view content_type);

// {"error": message} as JSON, with the headers every answer carries.
Response json_error(boost::beast::http::status status, const Request& request, std::string_view message);

}  // namespace service
