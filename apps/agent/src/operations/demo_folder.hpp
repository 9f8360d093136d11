#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/outcome.hpp"

namespace policy {
struct AccessSettings;
}

// The demonstration folder ~/Kavro-Test, the root the dispatcher's gate picks for a "read" or
// "list" whose `demo` is true: read-only, relative paths only, 100 entries and 16 KiB at most.
// Its confinement is a walk from the opened folder, one name at a time, that follows no link.
// Each takes the home folder and the settings the gate read for the request (the home only
// decides whether there is a policy file; the folder itself lies under HOME) and checks in its
// own order: the policy, HOME, the path's rules, the walk, the selection, then the operation.
namespace operations::demo_folder {

Outcome list(const nlohmann::json& request, const std::optional<std::filesystem::path>& home,
             const policy::AccessSettings& settings);
Outcome read(const nlohmann::json& request, const std::optional<std::filesystem::path>& home,
             const policy::AccessSettings& settings);

}  // namespace operations::demo_folder
