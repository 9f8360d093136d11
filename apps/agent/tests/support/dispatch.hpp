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

// The answer the session sends for `request` (operations::answer), with the home folder and the
// policy read from this process's environment, as the agent reads them for every request.
nlohmann::json answer(nlohmann::json request);

}  // namespace testing_support
