#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/policy.hpp"

namespace testing_support {

// Runs operations::handle to its end on an io_context of its own.
nlohmann::json dispatch(nlohmann::json request, std::optional<std::filesystem::path> home,
                        policy::AccessSettings settings);

// The same under the policy file in `home`, read as the agent reads it for every request.
nlohmann::json dispatch(nlohmann::json request, const std::filesystem::path& home);

}  // namespace testing_support
