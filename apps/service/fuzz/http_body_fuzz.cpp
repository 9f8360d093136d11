// The body of a request to the service's JSON routes: the desktop app's pairing calls and an
// operation request sent to a device. The first byte picks the route, the rest is the body;
// "@DEVICE@", "@PAIRING@", "@PENDING_CREDENTIAL@" and "@CODE@" stand for the fixture's values.
//
// Whatever the body, the route answers (no exception escapes into the server), with a status
// of 200 to 503 and a JSON body.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "account/api.hpp"
#include "fuzz_service.hpp"

namespace {

namespace http = boost::beast::http;
using service_fuzz::base;

struct Route {
  const char* target;
  bool admin;
};

std::string fixture_value(std::string_view name) {
  const auto& b = base();
  if (name == "DEVICE") return b.device_id;
  if (name == "PAIRING") return b.pending.pairing_id;
  if (name == "PENDING_CREDENTIAL") return b.pending.credential;
  if (name == "CODE") return b.pending.user_code;
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto& b = base();
  const std::string device_fs = "/api/devices/" + b.device_id + "/fs";
  const Route routes[] = {
      {"/api/desktop/pair/start", false},
      {"/api/desktop/pair/status", false},
      {device_fs.c_str(), true},
  };
  const Route& route = routes[data[0] % std::size(routes)];
  const std::string body =
      service_fuzz::substitute(std::string(reinterpret_cast<const char*>(data + 1), size - 1), fixture_value);

  boost::asio::io_context io;
  service::Gateway gateway(io.get_executor(), *b.pairings, *b.activity, b.clock, std::chrono::hours(1),
                           service_fuzz::limits());
  auto link = std::make_shared<service_fuzz::AnsweringLink>(io, gateway, b.device_id);
  gateway.attach(b.device_id, service::Channel::mcp, link);
  service::Api api(b.database_work, *b.pairings, gateway, *b.signin, *b.store, *b.activity, *b.access_tokens, *b.oauth,
                   service::ApiSettings{"owner@localhost", false, service_fuzz::limits()});

  service::Request request{http::verb::post, route.target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  if (route.admin) request.set(http::field::authorization, "Bearer " + b.admin_token);
  request.body() = body;
  request.prepare_payload();

  service::Router router({{service::Access::account, [&](const service::Request& header) { return api.admit(header); }}});
  router.add(api.routes());
  const auto match = router.find(request.method(), route.target);
  const auto admission = router.admit(match.route, request);
  if (admission.refusal) {
    std::fprintf(stderr, "http_body_fuzz: %s refused the caller\n", route.target);
    std::abort();
  }
  const service::RouteCall call{request, "127.0.0.1", match.id, admission.caller};
  auto answer = boost::asio::co_spawn(io, router.call(match.route, call), boost::asio::use_future);
  io.run();
  const service::Response response = answer.get();

  const unsigned status = response.result_int();
  const auto parsed = nlohmann::json::parse(response.body(), nullptr, false);
  if (status < 200 || status > 503 || parsed.is_discarded()) {
    std::fprintf(stderr, "http_body_fuzz: %s answered %u: %s\n", route.target, status, response.body().c_str());
    std::abort();
  }
  return 0;
}
