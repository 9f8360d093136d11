/*
 * Writes and reads the rows of personal access tokens. A row keeps the token's full SHA-256 digest
 * together with lookup_key of that digest. A lookup first selects rows by lookup key and then
 * compares each full digest in constant time, so rows that share a key are still told apart.
 * Listing, revoking and marking use go by id.
 */
#include "store/token_store.hpp"

#include "store/lookup_key.hpp"

namespace service {
namespace {

// The order of these columns fixes the indexes read_token reads (0 to 6); access_token_by_hash
// appends token_hash as column 7.
constexpr const char* kTokenColumns = "id, name, scopes, created_at, expires_at, last_used_at, revoked_at";

AccessToken read_token(const Statement& s) {
  AccessToken t;
  t.id = s.text(0);
  t.name = s.text(1);
  t.scopes = s.text(2);
  t.created_at = s.integer(3);
  t.expires_at = s.optional_integer(4);
  t.last_used_at = s.optional_integer(5);
  t.revoked_at = s.optional_integer(6);
  return t;
}

}  // namespace

void TokenStore::add_access_token(const AccessToken& token, const secrets::Digest& token_hash) {
  Statement s(db_,
              "INSERT INTO access_tokens (id, name, scopes, token_lookup, token_hash, created_at, "
              "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  s.bind(1, token.id).bind(2, token.name).bind(3, token.scopes).bind(4, lookup_key(token_hash));
  s.bind(5, token_hash).bind(6, token.created_at);
  if (token.expires_at) {
    s.bind(7, *token.expires_at);
  } else {
    // An empty optional binds SQL NULL, which stores a token with no expiry.
    s.bind(7, std::optional<std::string>());
  }
  s.run();
}

std::optional<AccessToken> TokenStore::access_token_by_hash(const secrets::Digest& token_hash) {
  Statement s(
      db_,
      (std::string("SELECT ") + kTokenColumns + ", token_hash FROM access_tokens WHERE token_lookup = ?1").c_str());
  s.bind(1, lookup_key(token_hash));
  // Several rows may share one lookup key, so the loop goes on until a full digest matches.
  while (s.step()) {
    if (secrets::equal(s.digest(7), token_hash)) return read_token(s);
  }
  return std::nullopt;
}

std::vector<AccessToken> TokenStore::all() {
  Statement s(db_,
              (std::string("SELECT ") + kTokenColumns + " FROM access_tokens ORDER BY created_at DESC, id").c_str());
  std::vector<AccessToken> out;
  while (s.step()) out.push_back(read_token(s));
  return out;
}

bool TokenStore::revoke_access_token(const std::string& id, std::int64_t time) {
  Statement s(db_, "UPDATE access_tokens SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL");
  s.bind(1, id).bind(2, time).run();
  // Because of "revoked_at IS NULL", a second revoke changes no row, answers false and keeps the
  // first revocation time.
  return db_.changes() > 0;
}

void TokenStore::touch_access_token(const std::string& id, std::int64_t time) {
  Statement s(db_, "UPDATE access_tokens SET last_used_at = ?2 WHERE id = ?1");
  s.bind(1, id).bind(2, time).run();
}

}  // namespace service
