/*
 * Reads environment variables as copied UTF-8 strings and picks the home folder from HOME or else
 * USERPROFILE.
 */
#include "core/environment.hpp"

#include <cstdlib>
#include <string>

#include "core/utf8.hpp"

namespace environment {

std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_directory() {
  // A HOME holding invalid UTF-8 counts as unset, so USERPROFILE is tried next.
  if (auto home = variable("HOME")) return std::filesystem::path(*home);
  if (auto profile = variable("USERPROFILE")) return std::filesystem::path(*profile);
  return std::nullopt;
}

}  // namespace environment
