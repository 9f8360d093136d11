#pragma once

#include <nlohmann/json.hpp>

// Demonstration reads and listings confined to the folder ~/Kavro-Test: read-only, relative
// paths only, no symbolic link anywhere, 100 entries and 16 KiB at most.
namespace operations::demo_folder {

// Answers a "read" or "list" request whose `demo` is true with its "fs_result". Reads HOME and
// the access policy itself, in its own order of checks.
nlohmann::json handle(const nlohmann::json& request);

}  // namespace operations::demo_folder
