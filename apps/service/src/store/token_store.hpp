#pragma once

#include "store/database.hpp"
#include "store/secrets.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace service {

// A personal access token for MCP clients; the token itself is never stored.
struct AccessToken {
  std::string id;
  std::string name;
  std::string scopes;  // space-separated
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::int64_t> revoked_at;
};

// The personal access tokens' rows (store/access_tokens.* makes and checks the tokens).
class TokenStore {
 public:
  explicit TokenStore(Database& db) : db_(db) {}
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  void add_access_token(const AccessToken& token, const secrets::Digest& token_hash);
  std::optional<AccessToken> access_token_by_hash(const secrets::Digest& token_hash);
  // Newest first.
  std::vector<AccessToken> all();
  // False when there is no such token or it was revoked already.
  bool revoke_access_token(const std::string& id, std::int64_t time);
  void touch_access_token(const std::string& id, std::int64_t time);

 private:
  Database& db_;
};

}  // namespace service
