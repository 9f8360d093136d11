#pragma once

#include <filesystem>

// Component-wise containment: "/Users/a/Work" holds "/Users/a/Work/x" but not
// "/Users/a/Workshop". Components "." and empty ones (a trailing separator) carry no meaning
// and are skipped on both sides; every other component is compared byte for byte.
inline bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Compared as text: comparing with "." as a path would build (and split) a path each time.
  const auto meaningful = [](const std::filesystem::path& component) {
    return !component.empty() && component.native() != ".";
  };
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out) {
    if (!meaningful(*out)) continue;
    while (in != inner.end() && !meaningful(*in)) ++in;
    if (in == inner.end() || in->native() != out->native()) return false;
    ++in;
  }
  return true;
}

// The path with trailing separators dropped: "/a/b/" has the last component "b" and the
// parent "/a". A root stays as it is.
inline std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
  std::filesystem::path trimmed = path;
  while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
  return trimmed;
}
