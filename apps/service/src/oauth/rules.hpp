#pragma once

#include "store/scopes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The rules an authorization request is held to: which redirect URIs a client may register,
// which scopes exist and what they mean in plain words.
namespace service::oauth {

// From the least to the most an app may do.
inline constexpr std::string_view kSupportedScopes = kScopeList;
// What an authorization request without a scope gets: the least.
inline constexpr std::string_view kDefaultScope = "files:read";

// https, http on a loopback address (any port), or a private-use scheme of a native app
// ("com.example.app:/callback"); never a fragment.
bool acceptable_redirect_uri(std::string_view uri);

// RFC 8252: a loopback redirect matches whatever port the app listens on; all others exactly.
bool redirect_matches(std::string_view registered, std::string_view given);

std::vector<std::string> split_scope(std::string_view scope);
// The scope list when every entry is supported, in a stable order without repeats.
std::optional<std::string> supported_scope(std::string_view scope);
// "Read files and folders on your devices" and so on.
std::string scope_in_words(std::string_view scope);

// The host a redirect URI returns to, or its scheme for a native app.
std::string redirect_host(std::string_view uri);

// application/x-www-form-urlencoded: name and decoded value, or nullopt for a malformed body.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view body);

}  // namespace service::oauth
