#pragma once

#include "store/clock.hpp"
#include "store/database_work.hpp"
#include "gateway/gateway.hpp"
#include "mcp/authenticator.hpp"
#include "mcp/sessions.hpp"
#include "mcp/tool_runner.hpp"
#include "http/origins.hpp"
#include "http/responses.hpp"
#include "http/router.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace service::mcp {

inline constexpr std::string_view kEndpointPath = "/mcp";
inline constexpr std::string_view kResourceMetadataPath = "/.well-known/oauth-protected-resource/mcp";

struct EndpointSettings {
  Origins origins;                           // what clients reach, by Host; URLs use it
  std::vector<std::string> allowed_origins;  // browser origins that may call, lower case
  std::vector<std::string> allowed_hosts;    // Host values accepted; empty accepts any
  std::chrono::milliseconds time_limit{30000};
};

// The MCP endpoint (Streamable HTTP) on /mcp, in both protocol eras: the stateless revision
// 2026-07-28 and the handshake revisions 2024-11-05 to 2025-11-25 with their sessions.
class Endpoint {
 public:
  Endpoint(Store& store, DatabaseWork& database_work, ActivityWriter& activity, Gateway& gateway,
           Authenticator& authenticator, const Clock& clock, EndpointSettings settings);

  // /mcp: POST with a JSON body of up to 1 MiB, and every other method, which admit() answers
  // (DELETE ends a session, a preflight from an allowed origin, 405 for the rest). Its
  // refusals are readable by a page on an allowed origin; a call whose client has gone is
  // dropped.
  std::vector<Route> routes();
  // Access::token, for the router: admit() with the Caller handed on to the route.
  Admission gate(const Request& header);
  // What the header alone decides, before any body is read: the caller of a valid token, or
  // the refusal to send (a foreign origin or host, a method /mcp does not serve, no valid
  // token: 401 with the challenge).
  std::variant<Caller, Response> admit(const Request& header);
  // The whole request of an admitted caller. Always an answer: a failure of the service's own
  // is a 500 with JSON-RPC error -32603, and one log line.
  boost::asio::awaitable<Response> handle(const Request& request, const Caller& caller);
  // A refusal sent before the request reached the endpoint (a body too large or not JSON, too
  // many requests), with the CORS members when a page on an allowed origin sent it, so that the
  // page can read why instead of seeing a network error.
  Response readable_by_page(const Request& header, Response refusal) const;

 private:
  struct Call;
  boost::asio::awaitable<Response> handle_admitted(const Request& request, const Caller& caller);
  // The answer to a CORS preflight from an allowed origin.
  Response preflight(const Request& request);
  boost::asio::awaitable<Response> post(const Request& request, const Caller& caller);
  boost::asio::awaitable<Response> modern(Call& call);
  boost::asio::awaitable<Response> legacy(Call& call, const std::string& version);
  Response initialize(Call& call);
  nlohmann::json tools_list(const Caller& caller) const;
  // tools/call in either era; `version` decides how invalid arguments are answered.
  boost::asio::awaitable<Response> tools_call(Call& call, const std::string& version);

  Response unauthorized(const Request& request) const;
  bool origin_allowed(std::string_view origin) const;
  bool host_allowed(std::string_view host) const;

  Authenticator& authenticator_;
  DatabaseWork& database_work_;
  EndpointSettings settings_;
  Sessions sessions_;
  ToolRunner runner_;
};

}  // namespace service::mcp
