/*
 * Reads an environment file of NAME=VALUE lines and returns the words of the variable that
 * kOptionsVariable names. Blank lines and lines starting with '#' or ';' are skipped, and other
 * variables are ignored. If the variable is assigned more than once, the last assignment wins. Its
 * value is unquoted and then split at whitespace. The result carries an error when the file cannot
 * be opened, a line has no '=', or a quote is left open.
 */
#include "cli/options_file.hpp"

#include <fstream>
#include <optional>
#include <sstream>

namespace service {
namespace {

// '\r' is counted as blank so that files with CRLF line endings trim cleanly.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The value of one assignment: quotes removed, backslash escapes resolved as systemd does
// (inside single quotes nothing is escaped). Nothing when a quote is left open.
std::optional<std::string> unquoted(std::string_view value) {
  // Quotes shape only the value: the split at whitespace happens later, so "c d" still becomes two
  // words. For example, 'a\b' "c d" becomes a\b c d, with the backslash kept inside single quotes.
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        out += c;
    } else if (c == '\\' && i + 1 < value.size()) {
      out += value[++i];
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else {
      out += c;
    }
  }
  if (quote != 0) return std::nullopt;
  return out;
}

}  // namespace

OptionsFile read_options_file(const std::filesystem::path& file) {
  OptionsFile result;
  std::ifstream in(file);
  if (!in) {
    result.error = "cannot read the options file " + file.string();
    return result;
  }
  std::optional<std::string> options;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const auto text = trimmed(line);
    if (text.empty() || text.front() == '#' || text.front() == ';') continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
      result.error = file.string() + ":" + std::to_string(number) + ": not a NAME=VALUE line";
      return result;
    }
    // Names are compared after trimming, so "  NAME =" matches.
    if (trimmed(text.substr(0, equals)) != kOptionsVariable) continue;
    options = unquoted(trimmed(text.substr(equals + 1)));
    if (!options) {
      result.error = file.string() + ":" + std::to_string(number) + ": a quote is not closed";
      return result;
    }
  }
  // A file without the variable adds no words and is not an error.
  if (!options) return result;
  std::istringstream words(*options);
  // operator>> splits at any run of whitespace and skips empty words.
  for (std::string word; words >> word;) result.words.push_back(word);
  return result;
}

}  // namespace service
