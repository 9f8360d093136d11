// Placeholder until the shell operation lands.
#include "operations/shell.hpp"

#include "operations/messages.hpp"

namespace operations {
boost::asio::awaitable<Outcome> shell(const nlohmann::json&, const std::filesystem::path&) {
  co_return messages::unknown_operation;
}
void stop_running_shells() {}
}  // namespace operations
