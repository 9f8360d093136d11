/*
 * Keeps authorization requests that await the user's answer in the shared database, each under the
 * SHA-256 hash of its id. add runs make_room and the insert in one transaction, so the limit check
 * and the new row go in together. make_room first drops expired rows and then removes at most one
 * live row to stay within the per-peer or overall limit. take reads through find and then lets the
 * delete decide which caller receives the row.
 */
#include "oauth/pending_authorizations.hpp"

#include "store/secrets.hpp"

namespace service::oauth {
namespace {

// The column order here must match both the bind positions in add, which are shifted by one for
// hash, and the indexes read_pending uses.
constexpr const char* kPendingColumns =
    "client_id, client_name, self_named, redirect_uri, state, code_challenge, scope, resource, issuer, peer, "
    "expires_at";

// Reads a row selected with kPendingColumns by position; self_named is stored as an integer, and
// any non-zero value reads as true.
PendingAuthorization read_pending(const Statement& s) {
  PendingAuthorization p;
  p.client_id = s.text(0);
  p.client_name = s.text(1);
  p.self_named = s.integer(2) != 0;
  p.redirect_uri = s.text(3);
  p.state = s.text(4);
  p.code_challenge = s.text(5);
  p.scope = s.text(6);
  p.resource = s.text(7);
  p.issuer = s.text(8);
  p.peer = s.text(9);
  p.expires_at = s.integer(10);
  return p;
}

}  // namespace

// The table is made by the "oauth" part's migrations (grant_store.cpp).
PendingAuthorizations::PendingAuthorizations(Database& database, Limits limits) : db_(database), limits_(limits) {}

// Expired rows are deleted first, so they never count toward a limit. Then at most one live row
// goes, the one with the lowest seq. With per_peer 10 and a peer already holding 10, that peer's
// oldest is removed, and the insert that follows brings it back to 10.
void PendingAuthorizations::make_room(const std::string& peer, std::int64_t now) {
  Statement(db_, "DELETE FROM oauth_pending WHERE expires_at <= ?1").bind(1, now).run();
  Statement own(db_, "SELECT COUNT(*) FROM oauth_pending WHERE peer = ?1");
  own.bind(1, peer);
  std::string evicted;
  if (own.step() && own.integer(0) >= static_cast<std::int64_t>(limits_.per_peer)) {
    evicted = peer;
  } else {
    Statement all(db_, "SELECT COUNT(*) FROM oauth_pending");
    // Only when the peer is under its own limit is the overall count checked. The victim is then
    // the peer holding the most rows, and on a tie the one that sorts first by name.
    if (all.step() && all.integer(0) >= static_cast<std::int64_t>(limits_.in_all)) {
      Statement most(db_, "SELECT peer FROM oauth_pending GROUP BY peer ORDER BY COUNT(*) DESC, peer LIMIT 1");
      if (most.step()) evicted = most.text(0);
    }
  }
  // Nothing is removed when neither limit is reached.
  if (evicted.empty()) return;
  Statement(db_,
            "DELETE FROM oauth_pending WHERE seq = (SELECT MIN(seq) FROM oauth_pending WHERE peer = ?1)")
      .bind(1, evicted)
      .run();
}

// Runs inside a transaction so another add cannot slip between the count in make_room and this
// insert. Only the hash of the id is stored, never the id itself.
void PendingAuthorizations::add(const std::string& id, const PendingAuthorization& p, std::int64_t now) {
  db_.transaction([&] {
    make_room(p.peer, now);
    Statement insert(db_, std::string("INSERT INTO oauth_pending (hash, ") + kPendingColumns +
                              ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    insert.bind(1, secrets::sha256(id)).bind(2, p.client_id).bind(3, p.client_name);
    insert.bind(4, static_cast<std::int64_t>(p.self_named ? 1 : 0)).bind(5, p.redirect_uri).bind(6, p.state);
    insert.bind(7, p.code_challenge).bind(8, p.scope).bind(9, p.resource).bind(10, p.issuer).bind(11, p.peer);
    insert.bind(12, p.expires_at).run();
  });
}

std::optional<PendingAuthorization> PendingAuthorizations::find(const std::string& id, std::int64_t now) {
  // An empty id is never looked up.
  if (id.empty()) return std::nullopt;
  // Rows past expires_at are invisible here even before make_room deletes them.
  Statement s(db_, std::string("SELECT ") + kPendingColumns + " FROM oauth_pending WHERE hash = ?1 AND expires_at > ?2");
  s.bind(1, secrets::sha256(id)).bind(2, now);
  if (!s.step()) return std::nullopt;
  return read_pending(s);
}

std::optional<PendingAuthorization> PendingAuthorizations::take(const std::string& id, std::int64_t now) {
  auto pending = find(id, now);
  if (!pending) return std::nullopt;
  // The delete decides: of two answers at once, only one removes the row.
  Statement(db_, "DELETE FROM oauth_pending WHERE hash = ?1").bind(1, secrets::sha256(id)).run();
  // If another instance deleted the row between the find and this delete, changes() is 0 and this
  // caller gets nothing.
  if (db_.changes() != 1) return std::nullopt;
  return pending;
}

}  // namespace service::oauth
