#pragma once

#include "api.hpp"
#include "clock.hpp"
#include "oauth/clients.hpp"
#include "oauth/grant_store.hpp"
#include "signin.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace service::oauth {

struct Settings {
  std::function<std::string()> origin;  // "http://127.0.0.1:8788", no trailing slash
  bool secure = false;                  // cookies get the Secure attribute
  FetchRules fetch;
};

// Who an OAuth access token speaks for.
struct TokenCaller {
  std::string name;  // the client's name
  std::vector<std::string> scopes;
  std::string grant_id;  // revoking the grant ends the caller
};

// The service as its own OAuth 2.1 authorization server for /mcp: discovery documents, client
// registration, the authorization page with the user's consent, the token and revocation
// endpoints, and the account pages' list of connected apps.
class AuthorizationServer {
 public:
  AuthorizationServer(Database& database, SignIn& signin, const Clock& clock, Settings settings);

  // Answers the request when its path is one of ours, else nullopt.
  boost::asio::awaitable<std::optional<Response>> handle(const Request& request);
  // The caller of a live access token for /mcp, or nullopt.
  std::optional<TokenCaller> authenticate(std::string_view access_token);

  // The 401's challenge: "Bearer resource_metadata=..., scope=...".
  std::string challenge() const;
  std::string resource() const;  // the /mcp endpoint's URL
  std::string resource_metadata_url() const;

  // After a sign-in: the consent page to return to (a path of ours) and the Set-Cookie value
  // that clears the reminder, when an authorization was waiting for the sign-in.
  std::optional<std::pair<std::string, std::string>> resume_after_sign_in(const Request& request);

  // For the account pages (the caller checks the sign-in).
  nlohmann::json connected_apps();
  bool disconnect(const std::string& grant_id);

 private:
  struct Pending {
    std::string client_id;
    std::string client_name;
    std::string redirect_uri;
    std::string state;
    std::string code_challenge;
    std::string scope;
    std::string resource;
    std::int64_t expires_at = 0;
  };

  Response protected_resource_metadata(const Request& request) const;
  Response authorization_server_metadata(const Request& request) const;
  Response register_client(const Request& request);
  boost::asio::awaitable<Response> authorize(const Request& request);
  Response consent_page(const Request& request);
  Response consent_decision(const Request& request);
  Response token(const Request& request);
  Response revoke(const Request& request);
  Response code_grant(const Request& request, const std::map<std::string, std::string>& form);
  Response refresh_grant(const Request& request, const std::map<std::string, std::string>& form);
  Response issue_tokens(const Request& request, const Grant& grant);
  std::string redirect_with(const Pending& pending,
                            const std::vector<std::pair<std::string, std::string>>& params) const;

  std::string issuer() const { return settings_.origin(); }
  std::optional<std::string> session_csrf(const Request& request);

  GrantStore store_;
  SignIn& signin_;
  const Clock& clock_;
  Settings settings_;
  Clients clients_;
  std::map<std::string, Pending> pending_;  // by the random id in the consent page's address
};

}  // namespace service::oauth
