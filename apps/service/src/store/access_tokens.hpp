#pragma once

#include "store/clock.hpp"
#include "store/store.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::mcp {

// Personal access tokens: "kvr_pat_" and 43 URL-safe base64 characters of 32 random bytes.
inline constexpr std::string_view kAccessTokenPrefix = "kvr_pat_";

// Every scope a token may hold: files:read, files:write, shell.
const std::vector<std::string>& known_scopes();

struct TokenRequest {
  std::string name;
  std::string scopes;  // space-separated, each one of known_scopes()
  std::optional<long> expires_in_days;
};

struct CreatedToken {
  AccessToken record;
  std::string token;  // shown once, never stored
};

// Makes and checks personal access tokens; the database holds only their SHA-256 hashes.
class AccessTokens {
 public:
  AccessTokens(Store& store, const Clock& clock);

  static constexpr std::size_t kMaxNameBytes = 100;
  static constexpr long kMaxExpiryDays = 3650;

  // Why the request cannot make a token, or empty when it can.
  static std::string refusal(const TokenRequest& request);
  // Creates a token; throws std::invalid_argument with refusal() when the request is not valid.
  CreatedToken create(const TokenRequest& request);
  // The active token (not revoked, not expired) with this text; records its use.
  std::optional<AccessToken> verify(std::string_view token);

 private:
  Store& store_;
  const Clock& clock_;
};

}  // namespace service::mcp
