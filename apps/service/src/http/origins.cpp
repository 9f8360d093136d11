/*
 * Chooses the origin for each request's addresses. It is either a fixed home origin, or, when
 * built from a scheme, host names and a port, the Host header's own origin if it names this
 * listener. for_host does the matching, and ours reuses it on the part after the scheme.
 */
#include "http/origins.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace service {
namespace {

std::string lower_case(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

unsigned short default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

Origins::Origins(std::string home) : home_(std::move(home)) {}

Origins::Origins(std::string scheme, std::vector<std::string> names, unsigned short port)
    : scheme_(std::move(scheme)), names_(std::move(names)), port_(port) {
  for (auto& name : names_) name = lower_case(name);
  home_ = scheme_ + "://" + (names_.empty() ? std::string() : names_.front()) + ":" + std::to_string(port_);
}

std::string Origins::for_host(std::string_view host) const {
  if (names_.empty()) return home_;
  const auto text = lower_case(host);
  // "name", "name:port", "[v6]" or "[v6]:port"; the port may be left out only when it is the
  // scheme's default, as clients do.
  const auto bracket = text.rfind(']');
  const auto colon = text.rfind(':');
  // A colon counts as the port separator only after any closing bracket, so "[::1]" has no port
  // while "[::1]:8080" does.
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  const std::string name = has_port ? text.substr(0, colon) : text;
  unsigned port = default_port(scheme_);
  if (has_port) {
    const auto digits = std::string_view(text).substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return home_;
  }
  if (port != port_ || std::find(names_.begin(), names_.end(), name) == names_.end()) return home_;
  return scheme_ + "://" + text;
}

bool Origins::ours(std::string_view origin) const {
  if (origin == home_) return true;
  const auto prefix = scheme_ + "://";
  if (names_.empty() || !origin.starts_with(prefix)) return false;
  return for_host(origin.substr(prefix.size())) == origin;
}

}  // namespace service
