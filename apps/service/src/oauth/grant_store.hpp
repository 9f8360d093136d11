#pragma once

#include "store/database.hpp"
#include "store/secrets.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace service::oauth {

// A registered client (dynamic registration); clients named by a metadata document URL are not
// stored here.
struct RegisteredClient {
  std::string client_id;
  std::string name;
  std::vector<std::string> redirect_uris;
  std::int64_t created_at = 0;
};

// One approval by the user: a client, the redirect it returns to, the scopes and the resource.
struct Grant {
  std::string id;
  std::string client_id;
  std::string client_name;
  std::string redirect_uri;
  std::string scope;
  std::string resource;
  std::int64_t approved_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::optional<std::int64_t> revoked_at;
};

struct CodeRecord {
  std::string grant_id;
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::string resource;
  std::string scope;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> used_at;
};

enum class TokenKind { access, refresh };

struct TokenRecord {
  std::string grant_id;
  TokenKind kind = TokenKind::access;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> rotated_at;  // refresh tokens: when they were exchanged
  std::optional<std::int64_t> revoked_at;
  std::string scope;  // access tokens narrowed at a refresh; empty means the grant's
};

// Clients, grants, authorization codes and tokens in the service's database, on its one
// connection. Codes and tokens are kept only as SHA-256 hashes: the table is keyed by the hash,
// so a lookup reveals nothing about the secret itself.
class GrantStore {
 public:
  explicit GrantStore(Database& database);
  GrantStore(const GrantStore&) = delete;
  GrantStore& operator=(const GrantStore&) = delete;

  void add_client(const RegisteredClient& client);
  std::optional<RegisteredClient> client(const std::string& client_id);
  std::int64_t client_count();
  // Removes the clients registered before `ungranted_before` that never got a grant, and those
  // registered before `unused_before` with no grant approved or used since, with their grants,
  // codes and tokens. Answers how many clients went.
  std::int64_t remove_unused_clients(std::int64_t ungranted_before, std::int64_t unused_before);

  void add_grant(const Grant& grant);
  std::optional<Grant> grant(const std::string& id);
  // Grants not revoked, newest first.
  std::vector<Grant> active_grants();
  // Revokes the grant and every code and token issued under it.
  void revoke_grant(const std::string& id, std::int64_t time);
  void touch_grant(const std::string& id, std::int64_t time);

  void add_code(const secrets::Digest& hash, const CodeRecord& code);
  std::optional<CodeRecord> code(const secrets::Digest& hash);
  // Marks the code used; false when it had been used already (checked and set in one step).
  bool use_code(const secrets::Digest& hash, std::int64_t time);

  void add_token(const secrets::Digest& hash, const TokenRecord& token);
  std::optional<TokenRecord> token(const secrets::Digest& hash);
  // Marks a refresh token exchanged; false when it had been exchanged already.
  bool rotate_token(const secrets::Digest& hash, std::int64_t time);
  void revoke_token(const secrets::Digest& hash, std::int64_t time);
  void delete_expired(std::int64_t time);

 private:
  Database& db_;
};

}  // namespace service::oauth
