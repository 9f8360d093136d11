#pragma once

#include "store/clock.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace service {

class Database;

// The one local account's sign-in: one-time sign-in links, browser sessions with their CSRF
// tokens, and the local admin token for scripts and tests. Links and sessions live in the
// database (only hashes of their tokens), so every instance of the service that shares it
// honours them; the admin token is this instance's own. Safe to call from any thread.
class SignIn {
 public:
  static constexpr std::int64_t kLinkLifetimeSeconds = 24 * 3600;
  static constexpr std::int64_t kSessionLifetimeSeconds = 12 * 3600;

  SignIn(Database& database, const Clock& clock, std::string admin_token);

  // A fresh one-time token for the sign-in address.
  std::string issue_link_token();
  // Uses up a link token; answers the new session's cookie value.
  std::optional<std::string> redeem(const std::string& link_token);
  // The CSRF token of a live session, looked up by its cookie value.
  std::optional<std::string> session_csrf(const std::string& session_token);
  void end_session(const std::string& session_token);
  bool is_admin(const std::string& token) const;

 private:
  void drop_expired();

  Database& database_;
  const Clock& clock_;
  const std::string admin_token_;
  std::mutex mutex_;
};

}  // namespace service
