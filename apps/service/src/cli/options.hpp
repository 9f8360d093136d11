#pragma once

#include "cli/config.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace service {

// `kavro-service token create ...`: makes a personal access token for MCP clients.
struct TokenCommand {
  bool requested = false;
  std::string name;
  std::string scopes;
  std::optional<long> expires_in_days;
};

struct Options {
  Config config;
  TokenCommand token;
  std::filesystem::path admin_token_file;
  bool help = false;
  bool version = false;
  std::string error;  // non-empty when the command line cannot be used
};

Options parse_options(int argc, const char* const* argv);
std::string usage();
// $XDG_DATA_HOME/kavro-service, else ~/.local/share/kavro-service.
std::filesystem::path default_data_directory();

}  // namespace service
