#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Every JSON text the agent writes: compact, object members in ascending byte order
// (nlohmann's std::map ordering), invalid UTF-8 replaced by U+FFFD. The same bytes as
// nlohmann's dump(-1) with the replace handler, written in one pass per string.

// Appends `text` as a JSON string: quoted, escaped, each ill-formed UTF-8 sequence replaced.
void append_json_string(std::string& out, std::string_view text);

// Appends the JSON text of `value`.
void append_json(std::string& out, const nlohmann::json& value);

std::string json_text(const nlohmann::json& value);
