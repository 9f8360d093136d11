/*
 * Keeps one-time sign-in links and browser sessions in two maps keyed by the hex SHA-256 of each
 * token, so raw tokens are returned to the caller but never stored. redeem erases the link it uses
 * and makes a session with its own CSRF token. Each call that reads a map first drops that map's
 * expired entries, all under one mutex.
 */
#include "signin.hpp"

#include "secrets.hpp"

namespace service {
namespace {

std::string key(const std::string& token) { return secrets::hex(secrets::sha256(token)); }

}  // namespace

SignIn::SignIn(const Clock& clock, std::string admin_token) : clock_(clock), admin_token_(std::move(admin_token)) {}

void SignIn::drop_expired(std::map<std::string, Entry>& entries) {
  const auto now = clock_.now();
  std::erase_if(entries, [now](const auto& item) { return item.second.expires_at <= now; });
}

std::string SignIn::issue_link_token() {
  auto token = secrets::new_token();
  std::lock_guard lock(mutex_);
  drop_expired(links_);
  // An entry lasts until now reaches expires_at: a link issued at 1000 is dropped from 87400 on.
  links_[key(token)] = {clock_.now() + kLinkLifetimeSeconds, {}};
  return token;
}

std::optional<std::string> SignIn::redeem(const std::string& link_token) {
  std::lock_guard lock(mutex_);
  drop_expired(links_);
  const auto found = links_.find(key(link_token));
  if (found == links_.end()) return std::nullopt;
  // Under the mutex, a second redeem of the same link finds nothing.
  links_.erase(found);
  auto session = secrets::new_token();
  drop_expired(sessions_);
  sessions_[key(session)] = {clock_.now() + kSessionLifetimeSeconds, secrets::new_token()};
  return session;
}

std::optional<std::string> SignIn::session_csrf(const std::string& session_token) {
  std::lock_guard lock(mutex_);
  drop_expired(sessions_);
  const auto found = sessions_.find(key(session_token));
  if (found == sessions_.end()) return std::nullopt;
  return found->second.csrf;
}

void SignIn::end_session(const std::string& session_token) {
  std::lock_guard lock(mutex_);
  sessions_.erase(key(session_token));
}

bool SignIn::is_admin(const std::string& token) const {
  return !admin_token_.empty() && secrets::equal(token, admin_token_);
}

}  // namespace service
