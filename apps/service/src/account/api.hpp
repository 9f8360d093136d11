#pragma once

#include "gateway/gateway.hpp"
#include "store/database_work.hpp"
#include "http/limits.hpp"
#include "store/access_tokens.hpp"
#include "pairing/pairing.hpp"
#include "http/rate_limit.hpp"
#include "http/responses.hpp"
#include "http/router.hpp"
#include "store/signin.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <vector>

namespace service {

namespace oauth {
class AuthorizationServer;
}

struct ApiSettings {
  std::string email;
  bool secure = false;  // served over TLS: cookies get the Secure attribute
  Limits limits;
};

// The pairing API, the sign-in and the account pages' API, the health check and the operation
// requests sent to devices (routes(); the pages themselves, OAuth and /mcp export their own).
class Api {
 public:
  Api(DatabaseWork& database_work, Pairings& pairings, Gateway& gateway, SignIn& signin, Store& store,
      ActivityWriter& activity, mcp::AccessTokens& access_tokens, oauth::AuthorizationServer& oauth,
      ApiSettings settings);

  // The pairing API, the sign-in, the account pages' API and the operations route. Pair
  // starts are rate-limited by the caller's "address:port" (or the address a trusted proxy
  // forwards).
  std::vector<Route> routes();
  // Access::account: signed in through the browser (with the CSRF token on state changes) or
  // the admin token. Asks the database: on its thread (see DatabaseWork).
  Admission admit(const Request& header);
  bool authorized(const Request& request);
  static Response sign_in_required(const Request& request);

 private:
  // GET /healthz, for a load balancer: 200 "ok" while this instance serves and its database
  // answers, else 503 with the reason.
  boost::asio::awaitable<Response> health(const Request& request);
  Response pair_start(const Request& request, std::string_view peer);
  Response pair_status(const Request& request);
  Response pair_verify(const Request& request);
  Response sign_in_link(const Request& request);
  Response sign_in(const Request& request, const std::string& token);
  Response sign_out(const Request& request);
  boost::asio::awaitable<Response> admin_signin_link(const Request& request);
  Response account_session(const Request& request);
  Response pairing_get(const Request& request, const std::string& code);
  Response pairing_approve(const Request& request, const std::string& code);
  Response pairing_deny(const Request& request, const std::string& code);
  Response pairing_decide(const Request& request, const std::string& code, bool approve);
  Response apps_list(const Request& request);
  Response app_disconnect(const Request& request, const std::string& grant_id);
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
