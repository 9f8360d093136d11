/*
 * Formats a start-up error as one line; quoted text has each quote and backslash escaped.
 */
#include "app/startup_error.hpp"

std::string startup_error_line(const StartupError& error) {
  std::string line = "Error: ";
  if (!error.quoted) return line + error.text;
  line += '"';
  for (const char c : error.text) {
    if (c == '"' || c == '\\') line += '\\';
    line += c;
  }
  line += '"';
  return line;
}
