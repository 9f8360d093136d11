#include "mcp/sessions.hpp"

#include "store/migrations.hpp"
#include "store/secrets.hpp"

namespace service::mcp {
namespace {

// use_order orders uses, within one second too, across instances: each use takes the next
// number after the largest.
constexpr const char* kSessionSchema = R"sql(
CREATE TABLE IF NOT EXISTS mcp_sessions (
  hash BLOB PRIMARY KEY,
  grant_id TEXT NOT NULL,
  protocol_version TEXT NOT NULL,
  last_used INTEGER NOT NULL,
  use_order INTEGER NOT NULL,
  served INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS mcp_sessions_by_grant ON mcp_sessions(grant_id);
CREATE INDEX IF NOT EXISTS mcp_sessions_by_use ON mcp_sessions(use_order);
)sql";

constexpr const char* kNextUse = "(SELECT COALESCE(MAX(use_order), 0) + 1 FROM mcp_sessions)";

}  // namespace

Sessions::Sessions(Database& database, const Clock& clock) : db_(database), clock_(clock) {
  migrate(db_, "mcp", {{1, kSessionSchema}});
}

std::string Sessions::open(const std::string& grant_id, const std::string& protocol_version) {
  auto id = secrets::new_token();
  const auto now = clock_.now();
  db_.transaction([&] {
    Statement(db_, "DELETE FROM mcp_sessions WHERE last_used <= ?1").bind(1, now - kIdleSeconds).run();
    Statement held(db_, "SELECT COUNT(*) FROM mcp_sessions WHERE grant_id = ?1");
    held.bind(1, grant_id);
    if (held.step() && held.integer(0) >= static_cast<std::int64_t>(kMaxPerGrant)) {
      // Unserved before served, then the least recently used.
      Statement(db_,
                "DELETE FROM mcp_sessions WHERE hash = (SELECT hash FROM mcp_sessions WHERE grant_id = ?1 "
                "ORDER BY served, use_order LIMIT 1)")
          .bind(1, grant_id)
          .run();
    }
    Statement(db_, std::string("INSERT INTO mcp_sessions (hash, grant_id, protocol_version, last_used, use_order, "
                               "served) VALUES (?1, ?2, ?3, ?4, ") +
                       kNextUse + ", 0)")
        .bind(1, secrets::sha256(id))
        .bind(2, grant_id)
        .bind(3, protocol_version)
        .bind(4, now)
        .run();
  });
  return id;
}

std::optional<std::string> Sessions::mark(const std::string& session_id, const std::string& grant_id, bool served) {
  const auto now = clock_.now();
  // Another grant's session is as unknown to this caller as one that never existed; an idle
  // one is gone even before open() removes its row.
  Statement s(db_, std::string("UPDATE mcp_sessions SET last_used = ?1, use_order = ") + kNextUse +
                       (served ? ", served = 1" : "") +
                       " WHERE hash = ?2 AND grant_id = ?3 AND last_used > ?4 RETURNING protocol_version");
  s.bind(1, now).bind(2, secrets::sha256(session_id)).bind(3, grant_id).bind(4, now - kIdleSeconds);
  if (!s.step()) return std::nullopt;
  auto version = s.text(0);
  s.run();
  return version;
}

std::optional<std::string> Sessions::use(const std::string& session_id, const std::string& grant_id) {
  return mark(session_id, grant_id, true);
}

bool Sessions::touch(const std::string& session_id, const std::string& grant_id) {
  return mark(session_id, grant_id, false).has_value();
}

bool Sessions::close(const std::string& session_id, const std::string& grant_id) {
  Statement(db_, "DELETE FROM mcp_sessions WHERE hash = ?1 AND grant_id = ?2")
      .bind(1, secrets::sha256(session_id))
      .bind(2, grant_id)
      .run();
  return db_.changes() == 1;
}

}  // namespace service::mcp
