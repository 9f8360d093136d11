/*
 * Reads environment variables only when they are set and valid UTF-8. home_directory tries HOME,
 * then USERPROFILE, so a HOME that is not UTF-8 falls through to USERPROFILE.
 */
#include "environment.hpp"

#include <cstdlib>

#include "utf8.hpp"

namespace environment {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_directory() {
  if (auto home = variable("HOME")) return std::filesystem::path(*home);
  if (auto profile = variable("USERPROFILE")) return std::filesystem::path(*profile);
  return std::nullopt;
}

}  // namespace environment
