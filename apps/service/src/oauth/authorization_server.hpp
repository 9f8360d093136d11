#pragma once

#include "store/clock.hpp"
#include "store/database_work.hpp"
#include "oauth/clients.hpp"
#include "oauth/grant_store.hpp"
#include "oauth/pending_authorizations.hpp"
#include "http/origins.hpp"
#include "http/responses.hpp"
#include "http/router.hpp"
#include "store/signin.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::oauth {

struct Settings {
  // Issuer and resource by the request's Host; people sign in and answer at its home.
  Origins origins;
  bool secure = false;  // cookies get the Secure attribute
  ClientRules clients;
  // Authorizations waiting for the user's answer, per peer address and in all.
  std::size_t pending_per_peer = 10;
  std::size_t max_pending = 1000;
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
  AuthorizationServer(Database& database, DatabaseWork& database_work, SignIn& signin, const Clock& clock,
                      Settings settings);

  // The discovery documents and the endpoints under /oauth/. The per-peer limits count by the
  // caller's "address:port".
  std::vector<Route> routes();
  // These ask the database: on its thread (see DatabaseWork).
  // The caller of a live access token for /mcp, or nullopt.
  std::optional<TokenCaller> authenticate(std::string_view access_token);

  // After a sign-in: the consent page to return to (a path of ours) and the Set-Cookie value
  // that clears the reminder, when an authorization was waiting for the sign-in.
  std::optional<std::pair<std::string, std::string>> resume_after_sign_in(const Request& request);

  // For the account pages (the caller checks the sign-in).
  nlohmann::json connected_apps();
  bool disconnect(const std::string& grant_id);

 private:
  struct Waiting {
    std::string id;
    PendingAuthorization pending;
  };

  Response protected_resource_metadata(const Request& request) const;
  Response authorization_server_metadata(const Request& request) const;
  Response register_client(const Request& request, std::string_view peer);
  boost::asio::awaitable<Response> authorize(const Request& request, std::string_view peer);
  // The authorization a consent step's `request` parameter names, while it still waits.
  std::optional<Waiting> waiting(const Request& request);
  Response continue_to_consent(const Request& request);
  Response consent_page(const Request& request);
  Response consent_decision(const Request& request);
  Response token(const Request& request);
  Response revoke(const Request& request);
  Response code_grant(const Request& request, const std::map<std::string, std::string>& form);
  Response refresh_grant(const Request& request, const std::map<std::string, std::string>& form);
  Response issue_tokens(const Request& request, const Grant& grant, const std::string& access_scope);
  std::string redirect_with(const PendingAuthorization& pending,
                            const std::vector<std::pair<std::string, std::string>>& params) const;

  std::string issuer(const Request& request) const;
  // An /mcp URL on one of our origins.
  bool own_resource(std::string_view uri) const;
  std::optional<std::string> session_csrf(const Request& request);

  GrantStore store_;
  DatabaseWork& database_work_;
  SignIn& signin_;
  const Clock& clock_;
  Settings settings_;
  Clients clients_;
  PendingAuthorizations pending_;
};

}  // namespace service::oauth
