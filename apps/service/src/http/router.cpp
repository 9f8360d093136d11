/*
 * Holds the service's routes and picks, checks and runs one route per request. add refuses
 * malformed patterns, routes needing a gate nobody provides, and clashing routes. find ranks every
 * route matching a method and path and falls back to a not-found route. admit runs the route's
 * gate on the header, and call refuses deeply nested JSON bodies before the handler runs.
 */
#include "http/router.hpp"

#include "http/json_limit.hpp"

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace service {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kIdSegment = "{id}";

bool is_prefix(const Route& route) { return route.pattern.ends_with("/*"); }

// The {id} segment when the path has the pattern's shape; "" for a pattern without one.
std::optional<std::string> matched_id(const Route& route, std::string_view path) {
  const std::string_view pattern = route.pattern;
  if (is_prefix(route)) {
    if (!path.starts_with(pattern.substr(0, pattern.size() - 1))) return std::nullopt;
    return std::string();
  }
  const auto slot = pattern.find(kIdSegment);
  if (slot == std::string_view::npos) {
    if (path != pattern) return std::nullopt;
    return std::string();
  }
  const auto before = pattern.substr(0, slot);
  const auto after = pattern.substr(slot + kIdSegment.size());
  // The id must be at least one character: for "/api/devices/{id}/fs", the path "/api/devices//fs"
  // is too short to match.
  if (path.size() <= before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after)) {
    return std::nullopt;
  }
  const auto id = path.substr(before.size(), path.size() - before.size() - after.size());
  // An id spans one segment only, so "/api/devices/a/b/fs" does not match that pattern.
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

bool takes(const Route& route, http::verb method) {
  return std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
}

// Two routes that would answer the same request alike: the same pattern, and a method in
// common (or both for any method).
bool clash(const Route& a, const Route& b) {
  if (a.pattern != b.pattern) return false;
  // An any-method route clashes only with another any-method route of the same pattern. It may
  // coexist with method-specific routes, which find prefers.
  if (a.methods.empty() || b.methods.empty()) return a.methods.empty() && b.methods.empty();
  return std::any_of(a.methods.begin(), a.methods.end(), [&](http::verb method) { return takes(b, method); });
}

std::string describe(const Route& route) {
  std::string methods;
  for (const auto method : route.methods) {
    if (!methods.empty()) methods += ",";
    methods += std::string(http::to_string(method));
  }
  return (methods.empty() ? std::string("any method") : methods) + " " + route.pattern;
}

std::string malformation(const Route& route) {
  std::string rest = route.pattern;
  if (!rest.starts_with('/')) return "does not start with /";
  if (!route.handler) return "has no handler";
  if (const auto slot = rest.find(kIdSegment); slot != std::string::npos) {
    const auto after = slot + kIdSegment.size();
    // slot is at least 1 here, because the pattern starts with '/'. {id} must be preceded by '/'
    // and followed by '/' or the end.
    if (rest[slot - 1] != '/' || (after < rest.size() && rest[after] != '/') || is_prefix(route)) {
      return "has {id} other than as a whole segment of an exact pattern";
    }
    rest.erase(slot, kIdSegment.size());
  }
  if (rest.find_first_of("{}") != std::string::npos) return "has a { or } other than one {id}";
  if (const auto star = rest.find('*'); star != std::string::npos && star + 1 != rest.size()) {
    return "has * other than as its last segment";
  }
  // This also refuses a final '*' that is not preceded by '/', such as "/api*".
  if (rest.ends_with('*') && !is_prefix(route)) return "has * other than as its last segment";
  return {};
}

}  // namespace

Router::Router(std::map<Access, Gate> gates)
    : gates_(std::move(gates)),
      not_found_{kAnyMethod, "", kSmallBody, Access::anyone, [](const RouteCall& call) -> boost::asio::awaitable<Response> {
                   co_return json_error(http::status::not_found, call.request, "not found");
                 }} {}

void Router::add(std::vector<Route> routes) {
  for (auto& route : routes) {
    if (const auto why = malformation(route); !why.empty()) {
      throw std::logic_error("the route " + describe(route) + " " + why);
    }
    // Checking here means admit can look the gate up with at() knowing it exists.
    if (route.access != Access::anyone && !gates_.contains(route.access)) {
      throw std::logic_error("the route " + describe(route) + " needs a caller check that nobody provides");
    }
    for (const auto& other : routes_) {
      // Routes in one batch are also checked against each other, since each is pushed before the
      // next is checked.
      if (clash(route, other)) throw std::logic_error("two routes for " + describe(route));
    }
    routes_.push_back(std::move(route));
  }
}

RouteMatch Router::find(http::verb method, std::string_view path) const {
  // Exact and {id} patterns before prefixes; a route for the method before one for any method.
  const Route* best = nullptr;
  std::string best_id;
  int best_rank = 0;
  std::size_t best_prefix = 0;
  for (const auto& route : routes_) {
    const bool for_method = takes(route, method);
    if (!for_method && !route.methods.empty()) continue;
    auto id = matched_id(route, path);
    if (!id) continue;
    // Rank 3 is an exact or {id} route for the method, 2 such a route for any method, 1 a prefix
    // for the method, and 0 a prefix for any method.
    const int rank = (is_prefix(route) ? 0 : 2) + (for_method ? 1 : 0);
    const auto prefix = route.pattern.size();
    if (best && (rank < best_rank || (rank == best_rank && prefix <= best_prefix))) continue;
    best = &route;
    best_id = std::move(*id);
    best_rank = rank;
    best_prefix = prefix;
  }
  if (!best) return RouteMatch{not_found_, {}};
  return RouteMatch{*best, std::move(best_id)};
}

Admission Router::admit(const Route& route, const Request& header) const {
  if (route.access == Access::anyone) return {};
  return gates_.at(route.access)(header);
}

boost::asio::awaitable<Response> Router::call(const Route& route, const RouteCall& call) const {
  // One gate for every handler that reads a JSON body: none of them sees a deeply nested one.
  if (!route.own_depth_errors && json_too_deep(call.request.body())) {
    co_return json_error(http::status::bad_request, call.request, json_error_text(JsonError::too_deep));
  }
  co_return co_await route.handler(call);
}

bool is_json_content_type(std::string_view content_type) {
  constexpr std::string_view json = "application/json";
  if (content_type.size() < json.size()) return false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(content_type[i])) != json[i]) return false;
  }
  const auto rest = content_type.substr(json.size());
  return rest.empty() || rest.front() == ';' || rest.front() == ' ';
}

Response json_error(http::status status, const Request& request, std::string_view message) {
  auto response = base_response(status, request);
  response.set(http::field::content_type, "application/json");
  // Texts from outside (a path, a header) need not be UTF-8.
  response.body() = nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return response;
}

}  // namespace service
