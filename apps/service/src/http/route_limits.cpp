#include "http/route_limits.hpp"

#include <kavro/pairing_api.hpp>

#include <array>
#include <cctype>

namespace service {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

struct Row {
  std::string_view prefix;  // a path, or a prefix when it ends with '/'
  std::string_view suffix;  // for prefixes: what the path must end with
  RouteLimits limits;
};

// POST routes and their bodies; the first matching row counts.
constexpr std::array kRows{
    Row{kavro::pairing_start_path, "", {4 * KiB, true}},
    Row{kavro::pairing_status_path, "", {4 * KiB, true}},
    Row{kavro::pairing_verify_path, "", {4 * KiB, false}},
    Row{"/api/devices/", "/fs", {1 * MiB, true}},
    Row{"/mcp", "", {1 * MiB, true}},
    Row{"/api/account/tokens", "", {4 * KiB, true}},
    Row{"/oauth/register", "", {16 * KiB, true}},
};

// Everything else carries no body worth more than this (sign-out, approvals, revocations).
constexpr RouteLimits kOtherRoutes{16 * KiB, false};

bool matches(const Row& row, std::string_view path) {
  if (!row.prefix.ends_with('/')) return path == row.prefix;
  return path.size() > row.prefix.size() + row.suffix.size() && path.starts_with(row.prefix) &&
         path.ends_with(row.suffix);
}

}  // namespace

RouteLimits route_limits(boost::beast::http::verb method, std::string_view path) {
  if (method != boost::beast::http::verb::post) return kOtherRoutes;
  for (const auto& row : kRows) {
    if (matches(row, path)) return row.limits;
  }
  return kOtherRoutes;
}

bool is_json_content_type(std::string_view content_type) {
  constexpr std::string_view json = "application/json";
  if (content_type.size() < json.size()) return false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(content_type[i])) != json[i]) return false;
  }
  const auto rest = content_type.substr(json.size());
  return rest.empty() || rest.front() == ';' || rest.front() == ' ';
}

}  // namespace service
