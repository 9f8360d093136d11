// Placeholder until the policy reader lands: no file means full access.
#include "policy.hpp"

namespace policy {
std::optional<std::filesystem::path> AccessSettings::default_path() { return std::nullopt; }
AccessSettings AccessSettings::load(const std::filesystem::path&) { return {}; }
bool AccessSettings::can_access_path(const std::filesystem::path&) const { return false; }
}  // namespace policy
