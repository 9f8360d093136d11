/*
 * Checks the redirect URIs and scopes of authorization requests and decodes form bodies.
 * acceptable_redirect_uri judges a URI when it is registered, and redirect_matches compares a
 * given URI with a registered one. The scope functions split, filter and describe space-separated
 * scope lists against kSupportedScopes. parse_form and form_decode turn an
 * application/x-www-form-urlencoded body into ordered name and value pairs.
 */
#include "oauth/rules.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

namespace service::oauth {
namespace {

// "localhost" is taken by name. An IPv6 literal such as "[::1]" has its brackets stripped first,
// because make_address does not accept them.
bool loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  return !ec && address.is_loopback();
}

// Returns -1 for anything that is not a hex digit, and form_decode treats that as malformed.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" becomes a space and "%XY" becomes one byte of any value. A "%" without two hex digits after
// it, such as a trailing "%4", makes the whole text malformed.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Anything over 2000 characters, or with a fragment or userinfo, is refused. https needs a host,
// and http needs a loopback host on any port. Any other scheme must contain a dot and have no
// host, so "com.example.app:/callback" passes while "myapp:/cb" does not.
bool acceptable_redirect_uri(std::string_view uri) {
  const auto parsed = boost::urls::parse_uri(uri);
  if (!parsed || uri.size() > 2000 || parsed->has_fragment() || parsed->has_userinfo()) return false;
  const std::string scheme(parsed->scheme());
  if (scheme == "https") return !parsed->encoded_host().empty();
  if (scheme == "http") return loopback_host(parsed->encoded_host());
  // RFC 8252 section 7.1: a private-use scheme names the app in reverse domain order.
  if (scheme.find('.') == std::string::npos) return false;
  return !parsed->has_authority() || parsed->encoded_host().empty();
}

bool redirect_matches(std::string_view registered, std::string_view given) {
  if (registered == given) return true;
  const auto a = boost::urls::parse_absolute_uri(registered);
  const auto b = boost::urls::parse_absolute_uri(given);
  if (!a || !b || a->scheme() != "http" || b->scheme() != "http") return false;
  if (!loopback_host(a->encoded_host()) || a->encoded_host() != b->encoded_host()) return false;
  return a->encoded_path() == b->encoded_path() && a->encoded_query() == b->encoded_query() &&
         a->has_query() == b->has_query() && !b->has_fragment() && !b->has_userinfo();
}

// Splits on single spaces and drops empty pieces, so "a  b" gives two items. Tabs and other
// whitespace are not separators.
std::vector<std::string> split_scope(std::string_view scope) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < scope.size()) {
    auto end = scope.find(' ', start);
    if (end == std::string_view::npos) end = scope.size();
    if (end > start) items.emplace_back(scope.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// Any unknown item makes the whole request nullopt. Otherwise the result lists the requested items
// in kSupportedScopes' order, each once, so "shell files:read shell" yields the two scopes once
// each in list order. An empty request gives an empty string, not nullopt.
std::optional<std::string> supported_scope(std::string_view scope) {
  const auto requested = split_scope(scope);
  const auto supported = split_scope(kSupportedScopes);
  for (const auto& item : requested) {
    if (std::find(supported.begin(), supported.end(), item) == supported.end()) return std::nullopt;
  }
  std::string out;
  for (const auto& item : supported) {
    if (std::find(requested.begin(), requested.end(), item) == requested.end()) continue;
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// An unknown scope is shown as it was written.
std::string scope_in_words(std::string_view scope) {
  if (scope == "files:read") return "Read files and folders on your devices";
  if (scope == "files:write") return "Create, change, move and delete files and folders on your devices";
  if (scope == "shell") return "Run commands on your devices";
  return std::string(scope);
}

std::string redirect_host(std::string_view uri) {
  const auto parsed = boost::urls::parse_absolute_uri(uri);
  if (!parsed) return std::string(uri);
  if (parsed->encoded_host().empty()) return std::string(parsed->scheme()) + ":";
  std::string host(parsed->encoded_host());
  if (parsed->has_port()) host += ":" + std::string(parsed->port());
  return host;
}

// Running until start passes the end means a trailing "&" produces one more, empty, item, which is
// skipped like the empty item in "a=1&&b=2". An item with no "=" gets an empty value. Duplicate
// names are all kept, in order.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const auto item = body.substr(start, end - start);
    if (!item.empty()) {
      const auto eq = item.find('=');
      auto name = form_decode(item.substr(0, eq));
      auto value = form_decode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      fields.emplace_back(std::move(*name), std::move(*value));
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace service::oauth
