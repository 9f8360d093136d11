#pragma once

#include "clock.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace service {

// The one local account's sign-in: one-time sign-in links, browser sessions with their CSRF
// tokens, and the local admin token for scripts and tests. Only hashes of the link and session
// tokens are kept. Safe to call from any thread.
class SignIn {
 public:
  static constexpr std::int64_t kLinkLifetimeSeconds = 24 * 3600;
  static constexpr std::int64_t kSessionLifetimeSeconds = 12 * 3600;

  SignIn(const Clock& clock, std::string admin_token);

  // A fresh one-time token for the sign-in address.
  std::string issue_link_token();
  // Uses up a link token; answers the new session's cookie value.
  std::optional<std::string> redeem(const std::string& link_token);
  // The CSRF token of a live session, looked up by its cookie value.
  std::optional<std::string> session_csrf(const std::string& session_token);
  void end_session(const std::string& session_token);
  bool is_admin(const std::string& token) const;

 private:
  struct Entry {
    std::int64_t expires_at = 0;
    std::string csrf;
  };
  void drop_expired(std::map<std::string, Entry>& entries);

  const Clock& clock_;
  const std::string admin_token_;
  std::mutex mutex_;
  std::map<std::string, Entry> links_;     // by hex SHA-256 of the token
  std::map<std::string, Entry> sessions_;  // by hex SHA-256 of the cookie value
};

}  // namespace service
