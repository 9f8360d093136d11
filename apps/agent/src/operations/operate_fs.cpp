// Placeholder until the file operations land.
#include "operations/dispatch.hpp"
#include "operations/messages.hpp"

namespace operations {
Outcome operate_fs(const policy::AccessSettings&, const std::filesystem::path&, std::string_view,
                   const nlohmann::json&) {
  return messages::unknown_file_operation;
}
}  // namespace operations
