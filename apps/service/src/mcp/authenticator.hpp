#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::oauth {
class AuthorizationServer;
}

namespace service::mcp {

class AccessTokens;

// Who is calling the MCP endpoint, whatever kind of token they showed.
struct Caller {
  std::string grant_id;  // what revoking this access removes, e.g. "pat:" + token id
  std::string name;      // shown in the log and on the account page
  std::vector<std::string> scopes;

  bool may(std::string_view scope) const;
};

// Turns an "Authorization: Bearer ..." header into a caller. Each kind of token (the
// personal access tokens and OAuth access tokens) is recognised by its prefix and checked by
// its own store; both kinds meet the same scope rules.
class Authenticator {
 public:
  Authenticator(AccessTokens& access_tokens, oauth::AuthorizationServer& oauth);

  std::optional<Caller> authenticate(std::string_view authorization);

 private:
  AccessTokens& access_tokens_;
  oauth::AuthorizationServer& oauth_;
};

}  // namespace service::mcp
