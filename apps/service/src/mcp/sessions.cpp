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
  auto victim = sessions_.end();
  // Unserved before served, then the least recently used.
  const auto sooner = [](const Session& a, const Session& b) {
    if (a.served != b.served) return !a.served;
    return a.use_order < b.use_order;
  };
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.grant_id != grant_id) continue;
    ++held;
    if (victim == sessions_.end() || sooner(it->second, victim->second)) victim = it;
  }
  if (held >= kMaxPerGrant && victim != sessions_.end()) sessions_.erase(victim);
  auto id = secrets::new_token();
  sessions_[id] = Session{grant_id, protocol_version, clock_.now(), ++uses_, false};
  return id;
}

Sessions::Session* Sessions::live(const std::string& session_id, const std::string& grant_id) {
  expire();
  const auto found = sessions_.find(session_id);
  // Another grant's session is as unknown to this caller as one that never existed.
  if (found == sessions_.end() || found->second.grant_id != grant_id) return nullptr;
  found->second.last_used = clock_.now();
  found->second.use_order = ++uses_;
  return &found->second;
}

std::optional<std::string> Sessions::use(const std::string& session_id, const std::string& grant_id) {
  auto* session = live(session_id, grant_id);
  if (!session) return std::nullopt;
  session->served = true;
  return session->protocol_version;
}

bool Sessions::touch(const std::string& session_id, const std::string& grant_id) {
  return live(session_id, grant_id) != nullptr;
}

bool Sessions::close(const std::string& session_id, const std::string& grant_id) {
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end() || found->second.grant_id != grant_id) return false;
  sessions_.erase(found);
  return true;
}

}  // namespace service::mcp
