#include "mcp/sessions.hpp"

#include "secrets.hpp"

#include <algorithm>

namespace service::mcp {

Sessions::Sessions(const Clock& clock) : clock_(clock) {}

void Sessions::expire() {
  const auto now = clock_.now();
  std::erase_if(sessions_, [&](const auto& entry) { return now - entry.second.last_used >= kIdleSeconds; });
}

std::string Sessions::open(const std::string& grant_id, const std::string& protocol_version) {
  expire();
  std::size_t held = 0;
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.grant_id != grant_id) continue;
    ++held;
    if (oldest == sessions_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
  }
  if (held >= kMaxPerGrant && oldest != sessions_.end()) sessions_.erase(oldest);
  auto id = secrets::new_token();
  sessions_[id] = Session{grant_id, protocol_version, clock_.now()};
  return id;
}

std::optional<std::string> Sessions::use(const std::string& session_id, const std::string& grant_id) {
  expire();
  const auto found = sessions_.find(session_id);
  // Another grant's session is as unknown to this caller as one that never existed.
  if (found == sessions_.end() || found->second.grant_id != grant_id) return std::nullopt;
  found->second.last_used = clock_.now();
  return found->second.protocol_version;
}

bool Sessions::close(const std::string& session_id, const std::string& grant_id) {
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end() || found->second.grant_id != grant_id) return false;
  sessions_.erase(found);
  return true;
}

}  // namespace service::mcp
