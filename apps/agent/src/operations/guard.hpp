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

// Whether `path` is a protected folder or holds one, so that moving or deleting it would take
// a protected folder along (or, as a destination, create one): the refusal, else nothing.
std::optional<Message> holds_protected_folder(const std::filesystem::path& home, const std::filesystem::path& path);

}  // namespace operations
