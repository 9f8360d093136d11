// The one route table: which route a method and path go to, what the router refuses at start,
// and the service's answers where no route (or no route for the method) is found.
#include "http/router.hpp"
#include "support/service_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace service_test {
namespace router_test {

namespace http = boost::beast::http;
using service::Access;
using service::Route;
using service::Router;

// Builds a handler that answers 200 with `text` as its whole body, so a test can tell from the
// body alone which route ran.
service::Handler answers(std::string text) {
  return [text](const service::RouteCall& call) -> boost::asio::awaitable<service::Response> {
    auto response = service::base_response(http::status::ok, call.request);
    response.body() = text;
    co_return response;
  };
}

// Every test route carries the small body limit and answers with its own pattern as its body;
// access defaults to anyone, which needs no gate, since routes for anyone are added below to a
// router given gates only for account and token.
Route route(service::Methods methods, std::string pattern, Access access = Access::anyone) {
  return Route{std::move(methods), pattern, service::kSmallBody, access, answers(pattern)};
}

// Both gates admit every request; the router takes one gate per access level its routes use, and
// the NoGateForTheAccess case below shows a token route refused when only the account gate exists.
std::map<Access, service::Gate> gates() {
  const service::Gate admits = [](const service::Request&) { return service::Admission{true, {}, {}}; };
  return {{Access::account, admits}, {Access::token, admits}};
}

// A small table in the service's shape: an exact route beside {id} routes under it, a route
// for any method beside one for POST, and prefixes at two depths.
void fill(Router& router) {
  router.add({
      route(service::kGet, "/a/list"),
      route(service::kGet, "/a/{id}"),
      route(service::kPost, "/a/{id}/approve"),
      route(service::kPost, "/m"),
      route(service::kAnyMethod, "/m"),
      route(service::kAnyMethod, "/a/*"),
      route(service::kAnyMethod, "/a/deep/*"),
      route({http::verb::options}, "/a/*"),
  });
}

// One lookup: the pattern of the route expected to win and the {id} segment it captures, with id
// empty when the pattern has no {id}.
struct FindCase {
  const char* name;
  http::verb method;
  const char* path;
  const char* pattern;  // "" for the router's own 404
  const char* id;
};

class RouterFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(RouterFind, PicksTheMostSpecificRoute) {
  Router router(gates());
  fill(router);
  const auto& c = GetParam();
  // find returns a match even when nothing fits; its route then has an empty pattern, which is how
  // the 404 rows are checked.
  const auto match = router.find(c.method, c.path);
  EXPECT_EQ(match.route.pattern, c.pattern) << c.path;
  EXPECT_EQ(match.id, c.id) << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RouterFind,
    ::testing::Values(FindCase{"ExactBeforeId", http::verb::get, "/a/list", "/a/list", ""},
                      FindCase{"HeadIsAGet", http::verb::head, "/a/list", "/a/list", ""},
                      FindCase{"IdSegment", http::verb::get, "/a/x1", "/a/{id}", "x1"},
                      FindCase{"IdBeforeASuffix", http::verb::post, "/a/x1/approve", "/a/{id}/approve", "x1"},
                      FindCase{"IdIsOneSegment", http::verb::post, "/a/x/y/approve", "/a/*", ""},
                      FindCase{"IdIsNotEmpty", http::verb::post, "/a//approve", "/a/*", ""},
                      FindCase{"WrongMethodFallsToThePrefix", http::verb::get, "/a/x1/approve", "/a/*", ""},
                      FindCase{"MethodBeforeAnyMethod", http::verb::post, "/m", "/m", ""},
                      FindCase{"AnyOtherMethod", http::verb::delete_, "/m", "/m", ""},
                      FindCase{"PrefixForTheMethodFirst", http::verb::options, "/a/deep/x", "/a/*", ""},
                      FindCase{"LongestPrefix", http::verb::get, "/a/deep/x", "/a/deep/*", ""},
                      FindCase{"PrefixItself", http::verb::get, "/a/", "/a/*", ""},
                      FindCase{"NotUnderThePrefix", http::verb::get, "/a", "", ""},
                      FindCase{"Unknown", http::verb::get, "/nothing", "", ""},
                      FindCase{"ExactIsWhole", http::verb::post, "/m/", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Two batches added in turn; adding the second must throw std::logic_error whose message contains
// `reason`, so conflicts are found across separate add calls, not only within one.
struct RefusedCase {
  const char* name;
  std::vector<Route> first;   // one module's routes
  std::vector<Route> second;  // another's
  const char* reason;
};

class RouterAdd : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RouterAdd, RefusesAtStart) {
  // Only the account gate is given, so a route needing token access has no gate to check its
  // caller.
  Router router(std::map<Access, service::Gate>{{Access::account, gates().at(Access::account)}});
  const auto& c = GetParam();
  router.add(c.first);
  try {
    // Reaching the next line means the batch was taken, which fails the case; an exception of
    // another type escapes the catch and fails the test too.
    router.add(c.second);
    ADD_FAILURE() << "accepted";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
  }
}

// HEAD collides with kGet on the same path because a GET route also serves HEAD, as HeadIsAGet
// shows; apart from conflicts, add refuses a relative pattern, an {id} that is not a whole
// segment, is followed by a prefix star, appears twice or is named otherwise, and a star anywhere
// but as the final segment.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouterAdd,
    ::testing::Values(
        RefusedCase{"SameMethodAndPath", {route(service::kPost, "/x")}, {route(service::kPost, "/x")}, "two routes for POST /x"},
        RefusedCase{"AMethodInCommon", {route(service::kGet, "/x")}, {route({http::verb::head}, "/x")}, "two routes for HEAD /x"},
        RefusedCase{"BothForAnyMethod", {route(service::kAnyMethod, "/x/*")}, {route(service::kAnyMethod, "/x/*")},
                    "two routes for any method /x/*"},
        RefusedCase{"SameShape", {route(service::kGet, "/x/{id}")}, {route(service::kGet, "/x/{id}")}, "two routes"},
        RefusedCase{"NoGateForTheAccess", {}, {route(service::kPost, "/mcp", Access::token)}, "caller check"},
        RefusedCase{"Relative", {}, {route(service::kGet, "x")}, "does not start with /"},
        RefusedCase{"IdInsideASegment", {}, {route(service::kGet, "/x{id}")}, "{id}"},
        RefusedCase{"IdWithAPrefix", {}, {route(service::kGet, "/x/{id}/*")}, "{id}"},
        RefusedCase{"TwoIds", {}, {route(service::kGet, "/x/{id}/{id}")}, "{"},
        RefusedCase{"OtherPlaceholder", {}, {route(service::kGet, "/x/{code}")}, "{"},
        RefusedCase{"StarInside", {}, {route(service::kGet, "/x/*/y")}, "*"},
        RefusedCase{"StarAfterAName", {}, {route(service::kGet, "/x*")}, "*"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterparts of the refusals: one method beside any method on one path is taken, the second
// call adds GET /m beside the any-method /m already present, and an exact path and an {id} path
// below it have different shapes.
TEST(RouterAdd, TakesOneRouteForAMethodBesideOneForAnyMethod) {
  Router router(gates());
  EXPECT_NO_THROW(router.add({route(service::kPost, "/m"), route(service::kAnyMethod, "/m")}));
  EXPECT_NO_THROW(router.add({route(service::kGet, "/m"), route(service::kGet, "/m/{id}")}));
}

// Runs router.call for `route` on a private io_context until the coroutine ends; the request is a
// POST to / whatever the pattern, since the route is passed directly rather than found from the
// path, and get rethrows any exception the coroutine ended with.
service::Response call(const Router& router, const Route& route, const std::string& body) {
  service::Request request{http::verb::post, "/", 11};
  request.body() = body;
  const std::any caller;
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, router.call(route, service::RouteCall{request, "127.0.0.1:1", "", caller}),
                                      boost::asio::use_future);
  io.run();
  return answer.get();
}

TEST(RouterCall, RefusesJsonNestedTooDeepUnlessTheRouteAnswersItItself) {
  Router router(gates());
  auto own = route(service::kPost, "/own");
  // With own_depth_errors set, the router hands the deep body to the route's handler instead of
  // answering 400 itself.
  own.own_depth_errors = true;
  router.add({route(service::kPost, "/plain"), own});
  // 33 opening and 33 closing brackets nest 33 levels, one past the 32 the refusal names; "[[]]"
  // nests 2 and passes.
  const std::string deep = std::string(33, '[') + std::string(33, ']');

  const auto refused = call(router, router.find(http::verb::post, "/plain").route, deep);
  EXPECT_EQ(refused.result_int(), 400);
  EXPECT_EQ(refused.body(), R"({"error":"JSON nested deeper than 32 levels"})");
  EXPECT_EQ(call(router, router.find(http::verb::post, "/plain").route, "[[]]").body(), "/plain");
  EXPECT_EQ(call(router, router.find(http::verb::post, "/own").route, deep).body(), "/own");
}

// --- The service's own table --------------------------------------------------------------------

struct AnswerCase {
  // A request sent to a whole running service; `admin` adds the fixture's admin headers, and an
  // empty body or a null header name skips that check.
  const char* name;
  const char* method;
  const char* target;
  bool admin;
  int status;
  const char* body;                            // the whole body, when not empty
  std::pair<const char*, const char*> header;  // a header it carries, when named
};

class ServiceRoutes : public ::testing::TestWithParam<AnswerCase> {};

// Where no route, or no route for the method, is found, each area answers as it always has.
TEST_P(ServiceRoutes, AnswerUnknownPathsAndMethodsInTheirAreasForm) {
  // Each case starts its own service, so no case sees state another left.
  RunningService svc;
  const auto& c = GetParam();
  const auto reply = send_request(svc.port(), c.method, c.target, "", c.admin ? svc.admin() : Headers{});
  EXPECT_EQ(reply.status, c.status) << reply.describe();
  // Tests the first character, so an empty expected body accepts any body.
  if (*c.body) {
    EXPECT_EQ(reply.body, c.body);
  }
  if (c.header.first) {
    EXPECT_EQ(reply.header(c.header.first), c.header.second) << reply.describe();
  }
  EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
}

constexpr const char* kNotFound = R"({"error":"not found"})";
constexpr const char* kOAuthNotFound = R"({"error":"invalid_request","error_description":"not found"})";

// The rows show the order of checks: a GET to a path only POST serves gets its area's plain 404,
// not 405, except /mcp, which answers 405 with its Allow list; in the account area the sign-in
// check comes before the lookup, so one unknown path gives 401 without admin headers and 404 with
// them; OAuth paths answer 404 in OAuth's error form, their preflights and any under /.well-known/
// answer 204, and /oauth/authorize has no preflight.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceRoutes,
    ::testing::Values(
        AnswerCase{"UnknownPath", "GET", "/nothing", false, 404, kNotFound, {"content-type", "application/json"}},
        AnswerCase{"PairingRouteByGet", "GET", "/api/desktop/pair/start", false, 404, kNotFound, {}},
        AnswerCase{"UnknownDiscoveryDocument", "GET", "/.well-known/nothing", false, 404, kNotFound, {}},
        AnswerCase{"UnknownOAuthPath", "GET", "/oauth/nothing", false, 404, kOAuthNotFound, {}},
        AnswerCase{"TokenEndpointByGet", "GET", "/oauth/token", false, 404, kOAuthNotFound, {}},
        AnswerCase{"PreflightOfAnOAuthEndpoint", "OPTIONS", "/oauth/token", false, 204, "",
                   {"access-control-allow-methods", "GET, POST, OPTIONS"}},
        AnswerCase{"PreflightOfAnyDiscoveryPath", "OPTIONS", "/.well-known/nothing", false, 204, "",
                   {"access-control-allow-origin", "*"}},
        AnswerCase{"NoPreflightForTheAuthorizationPage", "OPTIONS", "/oauth/authorize", false, 404, kOAuthNotFound, {}},
        AnswerCase{"AccountAreaAsksForTheSignInFirst", "GET", "/api/account/nothing", false, 401,
                   R"({"error":"sign-in required"})", {}},
        AnswerCase{"AccountAreaUnknownPath", "GET", "/api/account/nothing", true, 404, kNotFound, {}},
        AnswerCase{"OperationsRouteByGet", "GET", "/api/devices/x/fs", true, 404, kNotFound, {}},
        AnswerCase{"DecisionByGet", "GET", "/api/account/pairings/ABCD/approve", true, 404, kNotFound, {}},
        AnswerCase{"McpByGet", "GET", "/mcp", false, 405, "", {"allow", "POST, DELETE"}},
        AnswerCase{"Root", "GET", "/", false, 303, "", {"location", "/account/"}},
        AnswerCase{"Health", "GET", "/healthz", false, 200, "ok\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A POST of a JSON-shaped body of body_bytes to `target` with the given content type; the status
// shows which limit, if any, stopped it.
struct LimitCase {
  const char* name;
  const char* target;
  const char* content_type;
  std::size_t body_bytes;
  bool admin;
  int status;
};

class ServiceRouteLimits : public ::testing::TestWithParam<LimitCase> {};

// Each route's own body limits, from its row: the size it takes and whether it must be JSON.
TEST_P(ServiceRouteLimits, ComeFromTheRoutesRow) {
  RunningService svc;
  const auto& c = GetParam();
  // A JSON object of exactly body_bytes.
  const std::string body = R"({"p":")" + std::string(c.body_bytes - 8, 'x') + R"("})";
  Headers headers = c.admin ? svc.admin() : Headers{};
  headers["content-type"] = c.content_type;
  const auto reply = send_request(svc.port(), "POST", c.target, body, headers);
  EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.describe();
}

constexpr std::size_t KiB = 1024;

// Each size limit is probed one byte over, where the answer is 413; a size under it or another
// type shows what comes after the limits, such as 415 where a route needs JSON, 401 from verify,
// which takes any type, and 200 from signout.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceRouteLimits,
    ::testing::Values(
        // Read whole, then refused for what it says (no "mode").
        LimitCase{"OperationsTakeMoreThanSmallBodies", "/api/devices/x/fs", "application/json", 20 * KiB, true, 400},
        LimitCase{"OperationsUpToOneMebibyte", "/api/devices/x/fs", "application/json", 1024 * KiB + 1, true, 413},
        LimitCase{"OperationsAsJson", "/api/devices/x/fs", "text/plain", 100, true, 415},
        LimitCase{"TokensAsJson", "/api/account/tokens", "text/plain", 100, true, 415},
        LimitCase{"TokensUpToFourKibibytes", "/api/account/tokens", "application/json", 4 * KiB + 1, true, 413},
        LimitCase{"PairingStatusUpToFourKibibytes", "/api/desktop/pair/status", "application/json", 4 * KiB + 1, false,
                  413},
        LimitCase{"VerifyTakesAnyType", "/api/desktop/pair/verify", "text/plain", 100, false, 401},
        LimitCase{"VerifyUpToFourKibibytes", "/api/desktop/pair/verify", "text/plain", 4 * KiB + 1, false, 413},
        LimitCase{"RegistrationAsJson", "/oauth/register", "text/plain", 100, false, 415},
        LimitCase{"RegistrationUpToSixteenKibibytes", "/oauth/register", "application/json", 16 * KiB + 1, false, 413},
        LimitCase{"OtherRoutesTakeAnyType", "/api/account/signout", "text/plain", 100, true, 200},
        LimitCase{"OtherRoutesUpToSixteenKibibytes", "/api/account/signout", "text/plain", 16 * KiB + 1, true, 413}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace router_test
}  // namespace service_test
