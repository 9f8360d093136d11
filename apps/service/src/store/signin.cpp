/*
 * Keeps one-time sign-in links and browser sessions as rows of a single signin_tokens table, keyed
 * by the SHA-256 of the token, with a kind column telling the two apart. A link token is issued
 * first and then redeemed once: redeeming deletes the link's row and inserts a session row that
 * carries a fresh CSRF token. session_csrf and end_session find a session by hashing the cookie
 * value. Every database method holds mutex_, and expired rows are swept before a link is issued or
 * redeemed.
 */
#include "store/signin.hpp"

#include "store/database.hpp"
#include "store/migrations.hpp"
#include "store/secrets.hpp"

namespace service {
namespace {

constexpr const char* kSignInSchema = R"sql(
CREATE TABLE IF NOT EXISTS signin_tokens (
  hash BLOB PRIMARY KEY,
  kind TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  csrf TEXT NOT NULL
);
)sql";

constexpr const char* kLinkKind = "link";
constexpr const char* kSessionKind = "session";

}  // namespace

SignIn::SignIn(Database& database, const Clock& clock, std::string admin_token)
    : database_(database), clock_(clock), admin_token_(std::move(admin_token)) {
  migrate(database_, "signin", {{1, kSignInSchema}});
}

void SignIn::drop_expired() {
  // A row whose expires_at equals now counts as expired here, which matches session_csrf, where
  // only expires_at > now is live.
  Statement(database_, "DELETE FROM signin_tokens WHERE expires_at <= ?1").bind(1, clock_.now()).run();
}

std::string SignIn::issue_link_token() {
  auto token = secrets::new_token();
  std::lock_guard lock(mutex_);
  drop_expired();
  // Only the hash is written; the plain token goes back to the caller alone. A link gets an empty
  // csrf because only sessions use one.
  Statement(database_, "INSERT INTO signin_tokens (hash, kind, expires_at, csrf) VALUES (?1, ?2, ?3, '')")
      .bind(1, secrets::sha256(token))
      .bind(2, std::string(kLinkKind))
      .bind(3, clock_.now() + kLinkLifetimeSeconds)
      .run();
  return token;
}

std::optional<std::string> SignIn::redeem(const std::string& link_token) {
  std::lock_guard lock(mutex_);
  drop_expired();
  // The delete decides: of two instances redeeming one link at once, only one removes its row.
  Statement use(database_, "DELETE FROM signin_tokens WHERE hash = ?1 AND kind = ?2");
  use.bind(1, secrets::sha256(link_token)).bind(2, std::string(kLinkKind)).run();
  // No deleted row means the token is unknown, already used, swept as expired just above, or a
  // session's token rather than a link's; each case gets no session.
  if (database_.changes() != 1) return std::nullopt;
  auto session = secrets::new_token();
  Statement(database_, "INSERT INTO signin_tokens (hash, kind, expires_at, csrf) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, secrets::sha256(session))
      .bind(2, std::string(kSessionKind))
      .bind(3, clock_.now() + kSessionLifetimeSeconds)
      .bind(4, secrets::new_token())
      .run();
  return session;
}

std::optional<std::string> SignIn::session_csrf(const std::string& session_token) {
  std::lock_guard lock(mutex_);
  // This method does not sweep: the expires_at condition in the query alone keeps an expired
  // session from answering.
  Statement s(database_, "SELECT csrf FROM signin_tokens WHERE hash = ?1 AND kind = ?2 AND expires_at > ?3");
  s.bind(1, secrets::sha256(session_token)).bind(2, std::string(kSessionKind)).bind(3, clock_.now());
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void SignIn::end_session(const std::string& session_token) {
  std::lock_guard lock(mutex_);
  Statement(database_, "DELETE FROM signin_tokens WHERE hash = ?1 AND kind = ?2")
      .bind(1, secrets::sha256(session_token))
      .bind(2, std::string(kSessionKind))
      .run();
}

bool SignIn::is_admin(const std::string& token) const {
  // An empty admin token turns admin access off, so an empty token sent by a client can never
  // match it.
  return !admin_token_.empty() && secrets::equal(token, admin_token_);
}

}  // namespace service
