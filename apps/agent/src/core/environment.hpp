#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The agent's whole configuration comes from the environment. A value that is not valid
// UTF-8 counts as unset.
namespace environment {

std::optional<std::string> variable(std::string_view name);

// HOME, or USERPROFILE when HOME is unset; nothing when neither is set.
std::optional<std::filesystem::path> home_directory();

}  // namespace environment
