// The headers every answer of the service carries, whoever builds it: the account routes and
// pages, the pairing API, OAuth, the MCP endpoint, and the connection's own refusals before a
// route is asked.
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace service_test {
namespace common_headers_test {

// One running service, asked once by each request below, each aimed at a different part of the
// service that produces answers.
TEST(CommonHeaders, EveryKindOfAnswerCarriesThem) {
  RunningService svc;
  // A real token, so that "MCP initialize" and "MCP with GET" reach the MCP endpoint itself.
  const auto created =
      post_json(svc.port(), "/api/account/tokens", {{"name", "headers"}, {"scopes", "files:read"}}, svc.admin());
  ASSERT_EQ(created.status, 200) << created.describe();
  const Headers mcp_client{{"authorization", "Bearer " + created.json_body().value("token", "")},
                           {"content-type", "application/json"},
                           {"accept", "application/json, text/event-stream"}};
  const json initialize{{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", "2025-06-18"},
                          {"capabilities", json::object()},
                          {"clientInfo", {{"name", "raw"}, {"version", "1"}}}}}};
  // A complete WebSocket upgrade request, so the two cases that use it differ only in path and
  // credential.
  const Headers upgrade{{"connection", "Upgrade"},
                        {"upgrade", "websocket"},
                        {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"sec-websocket-version", "13"}};
  const Headers json_type{{"content-type", "application/json"}};
  const Headers text_type{{"content-type", "text/plain"}};
  const Headers form_type{{"content-type", "application/x-www-form-urlencoded"}};
  // Every case expects no-store except the OAuth metadata, which may be cached for an hour.
  constexpr const char* kNoStore = "no-store";
  constexpr const char* kOneHour = "public, max-age=3600";

  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    Headers headers;
    int status;
    const char* cache_control;
  };
  // Each case names the request, the status it must get and the cache-control it must carry; the
  // name is printed with every failure.
  const Case cases[] = {
      {"health check", "GET", "/healthz", "", {}, 200, kNoStore},
      {"root redirect", "GET", "/", "", {}, 303, kNoStore},
      {"account page", "GET", "/account/", "", {}, 200, kNoStore},
      {"account script", "GET", "/account/app.js", "", {}, 200, kNoStore},
      {"used sign-in address", "GET", "/account/signin?token=guessed", "", {}, 403, kNoStore},
      {"account API without sign-in", "GET", "/api/account/devices", "", {}, 401, kNoStore},
      {"account API", "GET", "/api/account/devices", "", svc.admin(), 200, kNoStore},
      {"pairing start", "POST", "/api/desktop/pair/start", R"({"name":"Mac","os":"macos"})", json_type, 200, kNoStore},
      {"pairing verify without credential", "POST", "/api/desktop/pair/verify", "{}", json_type, 401, kNoStore},
      {"unknown route", "GET", "/nowhere", "", {}, 404, kNoStore},
      {"OAuth metadata", "GET", "/.well-known/oauth-authorization-server", "", {}, 200, kOneHour},
      {"OAuth token error", "POST", "/oauth/token", "grant_type=password", form_type, 400, kNoStore},
      {"MCP initialize", "POST", "/mcp", initialize.dump(), mcp_client, 200, kNoStore},
      {"MCP without token", "POST", "/mcp", initialize.dump(), json_type, 401, kNoStore},
      {"MCP with GET", "GET", "/mcp", "", mcp_client, 405, kNoStore},
      {"MCP from a foreign page", "POST", "/mcp", "{}", {{"origin", "https://elsewhere.example"}}, 403, kNoStore},
      // Refused by the connection before any route sees the request.
      {"encoded separator in the path", "GET", "/api%2Faccount", "", {}, 400, kNoStore},
      {"body not declared as JSON", "POST", "/api/desktop/pair/start", "{}", text_type, 415, kNoStore},
      {"body too large", "POST", "/api/desktop/pair/start", std::string(5000, ' '), json_type, 413, kNoStore},
      {"WebSocket on no channel", "GET", "/elsewhere/ws", "", upgrade, 404, kNoStore},
      {"WebSocket without a device credential", "GET", kMcpPath, "", upgrade, 401, kNoStore},
  };
  // Each answer is checked for its status and for the same server, nosniff and no-referrer
  // headers, whatever produced it.
  for (const auto& c : cases) {
    const auto reply = send_request(svc.port(), c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.describe();
    EXPECT_EQ(reply.header("server"), "kavro-service") << c.name;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << c.name;
    EXPECT_EQ(reply.header("referrer-policy"), "no-referrer") << c.name;
    // Compared exactly, so a value with extra directives also fails.
    EXPECT_EQ(reply.header("cache-control"), c.cache_control) << c.name;
  }
}

}  // namespace common_headers_test
}  // namespace service_test
