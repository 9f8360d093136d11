/*
 * Keeps OAuth clients, grants, authorization codes and tokens in SQL tables on the service's
 * database connection. Codes and tokens are looked up by hash. One-time use is enforced by
 * conditional UPDATEs whose row count tells whether this call made the change. Revoking a grant or
 * removing a client reaches every dependent row inside a transaction. Expired rows are cleared by
 * delete_expired, with codes held a day past expiry.
 */
#include "oauth/grant_store.hpp"

#include "store/migrations.hpp"

#include <nlohmann/json.hpp>

namespace service::oauth {
namespace {

// Migration 1. redirect_uris holds a JSON array as text. Timestamps are integer seconds, with NULL
// meaning the event has not happened.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS oauth_clients (
  client_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  redirect_uris TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS oauth_grants (
  id TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  client_name TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  scope TEXT NOT NULL,
  resource TEXT NOT NULL,
  approved_at INTEGER NOT NULL,
  last_used_at INTEGER,
  revoked_at INTEGER
);
CREATE TABLE IF NOT EXISTS oauth_codes (
  hash BLOB PRIMARY KEY,
  grant_id TEXT NOT NULL,
  client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  resource TEXT NOT NULL,
  scope TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
CREATE TABLE IF NOT EXISTS oauth_tokens (
  hash BLOB PRIMARY KEY,
  grant_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  rotated_at INTEGER,
  revoked_at INTEGER,
  scope TEXT
);
CREATE INDEX IF NOT EXISTS oauth_tokens_by_grant ON oauth_tokens(grant_id);
CREATE INDEX IF NOT EXISTS oauth_grants_by_client ON oauth_grants(client_id);
)sql";

// Authorizations waiting for the user's answer (PendingAuthorizations), by the hash of the id
// in the consent page's address; seq orders them, oldest first.
constexpr const char* kPendingSchema = R"sql(
CREATE TABLE IF NOT EXISTS oauth_pending (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  hash BLOB NOT NULL UNIQUE,
  client_id TEXT NOT NULL,
  client_name TEXT NOT NULL,
  self_named INTEGER NOT NULL,
  redirect_uri TEXT NOT NULL,
  state TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  scope TEXT NOT NULL,
  resource TEXT NOT NULL,
  issuer TEXT NOT NULL,
  peer TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS oauth_pending_by_peer ON oauth_pending(peer);
)sql";

// Any kind other than access is stored as "refresh". token() maps the text back the opposite way,
// so anything other than "refresh" reads as access.
const char* kind_name(TokenKind kind) { return kind == TokenKind::access ? "access" : "refresh"; }

// The column order must match the indexes read_grant uses.
constexpr const char* kGrantColumns =
    "id, client_id, client_name, redirect_uri, scope, resource, approved_at, last_used_at, "
    "revoked_at";

Grant read_grant(const Statement& s) {
  Grant g;
  g.id = s.text(0);
  g.client_id = s.text(1);
  g.client_name = s.text(2);
  g.redirect_uri = s.text(3);
  g.scope = s.text(4);
  g.resource = s.text(5);
  g.approved_at = s.integer(6);
  g.last_used_at = s.optional_integer(7);
  g.revoked_at = s.optional_integer(8);
  return g;
}

}  // namespace

GrantStore::GrantStore(Database& database) : db_(database) {
  // Migrations run under the "oauth" name: version 1 creates the main tables and version 2 the
  // pending table.
  migrate(db_, "oauth", {{1, kSchema}, {2, kPendingSchema}});
  if (db_.backend() != Database::Backend::sqlite) return;
  // SQLite files from before access tokens could be narrowed at a refresh.
  bool has_scope = false;
  {
    Statement columns(db_, "PRAGMA table_info(oauth_tokens)");
    while (columns.step()) has_scope = has_scope || columns.text(1) == "scope";
  }
  // A newly created table already has the scope column from kSchema, so the ALTER only affects
  // tables that lack it.
  if (!has_scope) db_.exec("ALTER TABLE oauth_tokens ADD COLUMN scope TEXT");
}

void GrantStore::add_client(const RegisteredClient& c) {
  Statement s(db_,
              "INSERT INTO oauth_clients (client_id, name, redirect_uris, created_at) "
              "VALUES (?1, ?2, ?3, ?4)");
  // The redirect URIs are stored as JSON array text, which client() parses back.
  s.bind(1, c.client_id).bind(2, c.name).bind(3, nlohmann::json(c.redirect_uris).dump());
  s.bind(4, c.created_at).run();
}

std::optional<RegisteredClient> GrantStore::client(const std::string& client_id) {
  Statement s(db_,
              "SELECT client_id, name, redirect_uris, created_at FROM oauth_clients "
              "WHERE client_id = ?1");
  s.bind(1, client_id);
  if (!s.step()) return std::nullopt;
  RegisteredClient c;
  c.client_id = s.text(0);
  c.name = s.text(1);
  // Parsing is done without exceptions. Bad text yields a non-array value and an empty list, and
  // entries that are not strings are skipped.
  const auto uris = nlohmann::json::parse(s.text(2), nullptr, false);
  if (uris.is_array()) {
    for (const auto& uri : uris) {
      if (uri.is_string()) c.redirect_uris.push_back(uri.get<std::string>());
    }
  }
  c.created_at = s.integer(3);
  return c;
}

std::int64_t GrantStore::client_count() {
  Statement s(db_, "SELECT COUNT(*) FROM oauth_clients");
  // COUNT(*) always returns a row; the fallback of 0 covers a failed step.
  return s.step() ? s.integer(0) : 0;
}

// For example, with ungranted_before 100 and unused_before 50: a client created at 90 with no
// grants goes; a client created at 40 whose only grant was approved at 30 and last used at 45
// goes; if that grant was used at 60 it stays.
std::int64_t GrantStore::remove_unused_clients(std::int64_t ungranted_before, std::int64_t unused_before) {
  std::vector<std::string> unused;
  Statement s(db_,
              "SELECT client_id FROM oauth_clients c WHERE "
              "(created_at < ?1 AND NOT EXISTS (SELECT 1 FROM oauth_grants g WHERE g.client_id = c.client_id)) "
              "OR (created_at < ?2 AND NOT EXISTS (SELECT 1 FROM oauth_grants g WHERE g.client_id = c.client_id "
              "AND (g.approved_at >= ?2 OR COALESCE(g.last_used_at, 0) >= ?2)))");
  s.bind(1, ungranted_before).bind(2, unused_before);
  while (s.step()) unused.push_back(s.text(0));
  // Every id is read before any row is deleted. The deletions then run in one transaction, so a
  // client goes together with all its rows or not at all.
  if (unused.empty()) return 0;
  db_.transaction([&] {
    for (const auto& id : unused) {
      // Tokens are deleted first because they are found through oauth_grants. Once the grants are
      // gone, this subquery would match nothing.
      Statement(db_, "DELETE FROM oauth_tokens WHERE grant_id IN (SELECT id FROM oauth_grants WHERE client_id = ?1)")
          .bind(1, id)
          .run();
      Statement(db_, "DELETE FROM oauth_codes WHERE client_id = ?1").bind(1, id).run();
      Statement(db_, "DELETE FROM oauth_grants WHERE client_id = ?1").bind(1, id).run();
      Statement(db_, "DELETE FROM oauth_clients WHERE client_id = ?1").bind(1, id).run();
    }
  });
  return static_cast<std::int64_t>(unused.size());
}

void GrantStore::add_grant(const Grant& g) {
  Statement s(db_,
              "INSERT INTO oauth_grants (id, client_id, client_name, redirect_uri, scope, "
              "resource, approved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  s.bind(1, g.id).bind(2, g.client_id).bind(3, g.client_name).bind(4, g.redirect_uri);
  // last_used_at and revoked_at are left NULL until touch_grant or revoke_grant sets them.
  s.bind(5, g.scope).bind(6, g.resource).bind(7, g.approved_at).run();
}

std::optional<Grant> GrantStore::grant(const std::string& id) {
  Statement s(db_, (std::string("SELECT ") + kGrantColumns + " FROM oauth_grants WHERE id = ?1").c_str());
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_grant(s);
}

std::vector<Grant> GrantStore::active_grants() {
  // The id tie-break gives a stable order among grants approved in the same second.
  Statement s(db_, (std::string("SELECT ") + kGrantColumns +
                    " FROM oauth_grants WHERE revoked_at IS NULL ORDER BY approved_at DESC, id")
                       .c_str());
  std::vector<Grant> grants;
  while (s.step()) grants.push_back(read_grant(s));
  return grants;
}

void GrantStore::revoke_grant(const std::string& id, std::int64_t time) {
  // The three updates run in one transaction. Each touches only rows not yet revoked or used, so
  // the time of the first revocation is kept.
  db_.transaction([&] {
    Statement(db_, "UPDATE oauth_grants SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL")
        .bind(1, id)
        .bind(2, time)
        .run();
    Statement(db_, "UPDATE oauth_tokens SET revoked_at = ?2 WHERE grant_id = ?1 AND revoked_at IS NULL")
        .bind(1, id)
        .bind(2, time)
        .run();
    // Unused codes are marked used, so a later use_code finds no row to update and the code cannot
    // be exchanged.
    Statement(db_, "UPDATE oauth_codes SET used_at = ?2 WHERE grant_id = ?1 AND used_at IS NULL")
        .bind(1, id)
        .bind(2, time)
        .run();
  });
}

void GrantStore::touch_grant(const std::string& id, std::int64_t time) {
  // Runs unconditionally, even on a revoked grant; remove_unused_clients reads this value.
  Statement(db_, "UPDATE oauth_grants SET last_used_at = ?2 WHERE id = ?1").bind(1, id).bind(2, time).run();
}

void GrantStore::add_code(const secrets::Digest& hash, const CodeRecord& c) {
  Statement s(db_,
              "INSERT INTO oauth_codes (hash, grant_id, client_id, redirect_uri, "
              "code_challenge, resource, scope, expires_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  s.bind(1, hash).bind(2, c.grant_id).bind(3, c.client_id).bind(4, c.redirect_uri);
  s.bind(5, c.code_challenge).bind(6, c.resource).bind(7, c.scope).bind(8, c.expires_at).run();
}

// Used and expired codes are returned as well. Checking used_at and expires_at is left to the
// caller.
std::optional<CodeRecord> GrantStore::code(const secrets::Digest& hash) {
  Statement s(db_,
              "SELECT grant_id, client_id, redirect_uri, code_challenge, resource, scope, "
              "expires_at, used_at FROM oauth_codes WHERE hash = ?1");
  s.bind(1, hash);
  if (!s.step()) return std::nullopt;
  CodeRecord c;
  c.grant_id = s.text(0);
  c.client_id = s.text(1);
  c.redirect_uri = s.text(2);
  c.code_challenge = s.text(3);
  c.resource = s.text(4);
  c.scope = s.text(5);
  c.expires_at = s.integer(6);
  c.used_at = s.optional_integer(7);
  return c;
}

bool GrantStore::use_code(const secrets::Digest& hash, std::int64_t time) {
  Statement s(db_, "UPDATE oauth_codes SET used_at = ?2 WHERE hash = ?1 AND used_at IS NULL");
  s.bind(1, hash).bind(2, time).run();
  // The update only matches while used_at is NULL, so of two calls with the same hash only the
  // first sees one changed row and gets true.
  return db_.changes() == 1;
}

void GrantStore::add_token(const secrets::Digest& hash, const TokenRecord& t) {
  Statement s(db_,
              "INSERT INTO oauth_tokens (hash, grant_id, kind, expires_at, scope) "
              "VALUES (?1, ?2, ?3, ?4, ?5)");
  s.bind(1, hash).bind(2, t.grant_id).bind(3, std::string(kind_name(t.kind)));
  // An empty scope is stored as NULL, and token() reads NULL back as empty, meaning the grant's
  // scope.
  s.bind(4, t.expires_at).bind(5, t.scope.empty() ? std::nullopt : std::optional<std::string>(t.scope)).run();
}

std::optional<TokenRecord> GrantStore::token(const secrets::Digest& hash) {
  Statement s(db_,
              "SELECT grant_id, kind, expires_at, rotated_at, revoked_at, scope FROM oauth_tokens "
              "WHERE hash = ?1");
  s.bind(1, hash);
  if (!s.step()) return std::nullopt;
  TokenRecord t;
  t.grant_id = s.text(0);
  t.kind = s.text(1) == "refresh" ? TokenKind::refresh : TokenKind::access;
  t.expires_at = s.integer(2);
  t.rotated_at = s.optional_integer(3);
  t.revoked_at = s.optional_integer(4);
  t.scope = s.optional_text(5).value_or("");
  return t;
}

bool GrantStore::rotate_token(const secrets::Digest& hash, std::int64_t time) {
  Statement s(db_, "UPDATE oauth_tokens SET rotated_at = ?2 WHERE hash = ?1 AND rotated_at IS NULL");
  s.bind(1, hash).bind(2, time).run();
  // The same check-and-set as use_code: a second exchange of the same refresh token returns false.
  return db_.changes() == 1;
}

void GrantStore::revoke_token(const secrets::Digest& hash, std::int64_t time) {
  Statement(db_, "UPDATE oauth_tokens SET revoked_at = ?2 WHERE hash = ?1 AND revoked_at IS NULL")
      .bind(1, hash)
      .bind(2, time)
      .run();
}

void GrantStore::delete_expired(std::int64_t time) {
  // Used codes and exchanged refresh tokens stay until they expire, so a replay is still seen.
  Statement(db_, "DELETE FROM oauth_codes WHERE expires_at < ?1 - 86400").bind(1, time).run();
  Statement(db_, "DELETE FROM oauth_tokens WHERE expires_at < ?1").bind(1, time).run();
}

}  // namespace service::oauth
