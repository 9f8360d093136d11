/*
 * Validates token requests, creates personal access tokens and checks presented tokens against the
 * store. create runs refusal first, then builds a prefixed random token, puts its scopes in
 * canonical order and stores the record with only the token's SHA-256 hash. verify hashes the
 * presented text the same way to find the record, rejects revoked or expired ones, and writes the
 * last-use time at most once a minute for each token.
 */
#include "store/access_tokens.hpp"

#include "store/scopes.hpp"
#include "store/secrets.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace service::mcp {
namespace {

// Recording every use would write to the database on every request.
constexpr std::int64_t kLastUseResolutionSeconds = 60;

// Splits on any run of whitespace, so leading, trailing or repeated spaces yield no empty words.
std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool printable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters are the bytes below 0x20 and DEL; bytes from 0x80 up, as in UTF-8 names,
    // pass.
    return u < 0x20 || u == 0x7f;
  });
}

// The scopes in their canonical order, each once.
std::string canonical_scopes(const std::string& text) {
  const auto asked = split(text);
  std::string out;
  for (const auto& scope : known_scopes()) {
    // Order comes from known_scopes, not the request: "shell files:read shell" becomes "files:read
    // shell".
    if (std::find(asked.begin(), asked.end(), scope) == asked.end()) continue;
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

}  // namespace

const std::vector<std::string>& known_scopes() {
  static const std::vector<std::string> scopes(kScopes.begin(), kScopes.end());
  return scopes;
}

AccessTokens::AccessTokens(Store& store, const Clock& clock) : store_(store), clock_(clock) {}

std::string AccessTokens::refusal(const TokenRequest& request) {
  if (request.name.empty() || request.name.size() > kMaxNameBytes || !printable(request.name)) {
    return "a token needs a name of 1 to " + std::to_string(kMaxNameBytes) + " bytes without control characters";
  }
  const auto scopes = split(request.scopes);
  if (scopes.empty()) return "a token needs at least one scope (files:read, files:write, shell)";
  for (const auto& scope : scopes) {
    if (std::find(known_scopes().begin(), known_scopes().end(), scope) == known_scopes().end()) {
      return "unknown scope \"" + scope + "\" (known: files:read, files:write, shell)";
    }
  }
  // An absent expiry passes and leaves expires_at unset, so the token does not expire.
  if (request.expires_in_days && (*request.expires_in_days < 1 || *request.expires_in_days > kMaxExpiryDays)) {
    return "the expiry must be from 1 to " + std::to_string(kMaxExpiryDays) + " days";
  }
  return {};
}

CreatedToken AccessTokens::create(const TokenRequest& request) {
  if (const auto why = refusal(request); !why.empty()) throw std::invalid_argument(why);
  CreatedToken created;
  created.token = std::string(kAccessTokenPrefix) + secrets::new_token();
  auto& record = created.record;
  record.id = secrets::new_uuid();
  record.name = request.name;
  record.scopes = canonical_scopes(request.scopes);
  record.created_at = clock_.now();
  // Days become seconds: 30 days puts expires_at 2592000 after created_at.
  if (request.expires_in_days) record.expires_at = record.created_at + *request.expires_in_days * 86400;
  store_.tokens().add_access_token(record, secrets::sha256(created.token));
  return created;
}

std::optional<AccessToken> AccessTokens::verify(std::string_view token) {
  if (!token.starts_with(kAccessTokenPrefix)) return std::nullopt;
  auto record = store_.tokens().access_token_by_hash(secrets::sha256(token));
  const auto now = clock_.now();
  if (!record || record->revoked_at || (record->expires_at && now >= *record->expires_at)) {
    return std::nullopt;
  }
  // With a last use at 1000, a use at 1059 writes nothing and one at 1060 writes 1060.
  if (!record->last_used_at || now - *record->last_used_at >= kLastUseResolutionSeconds) {
    store_.tokens().touch_access_token(record->id, now);
    record->last_used_at = now;
  }
  return record;
}

}  // namespace service::mcp
