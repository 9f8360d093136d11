#pragma once

#include "server.hpp"

#include <filesystem>
#include <string>

namespace service {

struct Options {
  Config config;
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
