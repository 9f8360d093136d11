/*
 * Serves the account pages' files that are compiled into the program, plus a redirect from "/" to
 * "/account/". page_routes() looks up each entry of kPages with account_file() once, while the
 * routes are built, and captures its body in that route's handler. Every request for the page then
 * goes through page(), which adds the same security headers each time. A file missing from the
 * build makes page_routes() throw instead of registering a route that could not answer.
 */
#include "account/pages.hpp"

#include "account/account_files.hpp"

#include <array>
#include <stdexcept>

namespace service {
namespace {

namespace http = boost::beast::http;

struct Page {
  std::string_view path;
  std::string_view file;  // in apps/service/assets/account/
  std::string_view content_type;
};

// Both "/account/" and "/account/index.html" map to index.html, so the same body is served under
// two paths.
constexpr std::array kPages{
    Page{"/account/", "index.html", "text/html; charset=utf-8"},
    Page{"/account/index.html", "index.html", "text/html; charset=utf-8"},
    Page{"/account/app.css", "app.css", "text/css; charset=utf-8"},
    Page{"/account/app.js", "app.js", "text/javascript; charset=utf-8"},
};

// The CSP's default-src 'self' limits scripts, styles and fetches to the service's own origin.
// frame-ancestors 'none' and X-Frame-Options DENY keep other sites from framing the page, and
// form-action 'none' blocks form submission.
Response page(const Request& request, std::string_view content_type, std::string_view body) {
  auto response = base_response(http::status::ok, request);
  response.set(http::field::content_type, content_type);
  response.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  response.set("X-Frame-Options", "DENY");
  response.body() = std::string(body);
  return response;
}

}  // namespace

std::vector<Route> page_routes() {
  std::vector<Route> routes;
  // 303 See Other, so a browser follows the redirect with a GET.
  routes.push_back({kGet, "/", kSmallBody, Access::anyone, [](const RouteCall& call) -> boost::asio::awaitable<Response> {
                      auto response = base_response(http::status::see_other, call.request);
                      response.set(http::field::location, "/account/");
                      co_return response;
                    }});
  for (const auto& each : kPages) {
    const auto body = account_file(each.file);
    // Fails at start-up rather than at request time, so a build without one of the files cannot
    // serve the pages with a route missing.
    if (!body) throw std::logic_error("the account page " + std::string(each.file) + " was not compiled in");
    routes.push_back({kGet, std::string(each.path), kSmallBody, Access::anyone,
                      [content_type = each.content_type, body = *body](const RouteCall& call) -> boost::asio::awaitable<Response> {
                        co_return page(call.request, content_type, body);
                      }});
  }
  return routes;
}

}  // namespace service
