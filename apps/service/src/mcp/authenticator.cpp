/*
 * Resolves a bearer header into a Caller. A token with the personal-token prefix is verified by
 * the access-token store, and any other token is handed to the OAuth server. Grant ids are
 * namespaced "pat:" or "oauth:" so the two kinds never collide.
 */
#include "mcp/authenticator.hpp"

#include "http/bearer.hpp"
#include "store/access_tokens.hpp"
#include "oauth/authorization_server.hpp"

#include <algorithm>
#include <sstream>

namespace service::mcp {

bool Caller::may(std::string_view scope) const {
  // An empty scope is open to every caller; otherwise the exact scope string must be among the
  // caller's scopes.
  return scope.empty() || std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

Authenticator::Authenticator(AccessTokens& access_tokens, oauth::AuthorizationServer& oauth)
    : access_tokens_(access_tokens), oauth_(oauth) {}

std::optional<Caller> Authenticator::authenticate(std::string_view authorization) {
  const auto credential = bearer_credential(authorization);
  if (!credential) return std::nullopt;
  const auto token = *credential;
  if (token.starts_with(kAccessTokenPrefix)) {
    const auto record = access_tokens_.verify(token);
    if (!record) return std::nullopt;
    Caller caller{"pat:" + record->id, record->name, {}};
    // The stored scopes are one whitespace-separated string: "a b" yields {"a", "b"}, and an empty
    // string yields no scopes.
    std::istringstream in(record->scopes);
    for (std::string scope; in >> scope;) caller.scopes.push_back(scope);
    return caller;
  }
  if (auto caller = oauth_.authenticate(token)) {
    return Caller{"oauth:" + caller->grant_id, caller->name, std::move(caller->scopes)};
  }
  return std::nullopt;
}

}  // namespace service::mcp
