#pragma once

#include "gateway/gateway.hpp"
#include "store/database_work.hpp"
#include "http/limits.hpp"
#include "store/access_tokens.hpp"
#include "pairing/pairing.hpp"
#include "http/rate_limit.hpp"
#include "http/responses.hpp"
#include "store/signin.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include <string>

namespace service {

namespace oauth {
class AuthorizationServer;
}

struct ApiSettings {
  std::string email;
  bool secure = false;  // served over TLS: cookies get the Secure attribute
  Limits limits;
};

// Every plain HTTP route of the service: the pairing API, the account pages and their API,
// and the operation requests sent to devices.
class Api {
 public:
  Api(DatabaseWork& database_work, Pairings& pairings, Gateway& gateway, SignIn& signin, Store& store,
      ActivityWriter& activity, mcp::AccessTokens& access_tokens, oauth::AuthorizationServer& oauth,
      ApiSettings settings);

  // peer: "address:port" of the client (or the address a trusted proxy forwards), which rate
  // limits count by.
  boost::asio::awaitable<Response> handle(const Request& request, std::string_view peer);

  // The routes only a signed-in browser or the admin token may use (the account API, the
  // operations route); the connection decides from the header before reading a body.
  static bool needs_sign_in(std::string_view path);
  // Signed in through the browser (with the CSRF token on state changes) or the admin token.
  // Asks the database: on its thread (see DatabaseWork).
  bool authorized(const Request& request);
  static Response sign_in_required(const Request& request);

 private:
  // GET /healthz, for a load balancer: 200 "ok" while this instance serves and its database
  // answers, else 503 with the reason.
  boost::asio::awaitable<Response> health(const Request& request);
  Response pair_start(const Request& request, std::string_view peer);
  Response pair_status(const Request& request);
  Response pair_verify(const Request& request);
  Response sign_in(const Request& request, const std::string& token);
  Response account_session(const Request& request);
  Response pairing_get(const Request& request, const std::string& code);
  Response pairing_decide(const Request& request, const std::string& code, bool approve);
  boost::asio::awaitable<Response> devices_list(const Request& request);
  boost::asio::awaitable<Response> device_revoke(const Request& request, const std::string& device_id);
  Response tokens_list(const Request& request);
  Response token_create(const Request& request);
  Response token_revoke(const Request& request, const std::string& token_id);
  Response device_activity(const Request& request, const std::string& device_id);
  boost::asio::awaitable<Response> device_fs(const Request& request, const std::string& device_id);

  // The session cookie's value, if the request carries one.
  static std::string session_cookie(const Request& request);

  DatabaseWork& database_work_;
  Pairings& pairings_;
  Gateway& gateway_;
  SignIn& signin_;
  Store& store_;
  ActivityWriter& activity_;
  mcp::AccessTokens& access_tokens_;
  oauth::AuthorizationServer& oauth_;
  ApiSettings settings_;
  PeerRateLimiter pair_starts_;
};

}  // namespace service
