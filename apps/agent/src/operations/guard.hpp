#pragma once

#include <filesystem>
#include <optional>

#include "operations/outcome.hpp"

namespace policy {
struct AccessSettings;
}

namespace operations {

enum class Access { read, write };

// The path guard: access mode, protected folders, then the user's selection.
// Nothing when the path may be used, else the refusal.
std::optional<Message> allowed(const policy::AccessSettings& settings, const std::filesystem::path& home,
                               const std::filesystem::path& path, Access access);

}  // namespace operations
