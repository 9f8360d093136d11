#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace service {

// The variable of the systemd unit's environment file that holds the service's flags.
inline constexpr const char* kOptionsVariable = "KAVRO_SERVICE_OPTIONS";

struct OptionsFile {
  std::vector<std::string> words;
  std::string error;  // non-empty when the file cannot be used
};

// Reads the flags from an environment file in the format systemd reads for EnvironmentFile=
// (KEY=VALUE lines, # comments, values in double or single quotes), and splits the last
// KAVRO_SERVICE_OPTIONS at white space as the unit's ExecStart= does with
// $KAVRO_SERVICE_OPTIONS. A file without the variable gives no words.
OptionsFile read_options_file(const std::filesystem::path& file);

}  // namespace service
