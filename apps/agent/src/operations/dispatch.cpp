#include "operations/dispatch.hpp"

#include <array>
#include <optional>
#include <string>

#include "environment.hpp"
#include "operations/messages.hpp"
#include "operations/response.hpp"
#include "operations/shell.hpp"
#include "policy.hpp"

namespace operations {
namespace {

enum class Kind { file_read, file_write, shell };

struct OperationRow {
  std::string_view name;
  Kind kind;
};

// Every operation of the mcp channel and the access it needs; compared byte for byte.
constexpr std::array<OperationRow, 10> kOperations = {{
    {"list", Kind::file_read},
    {"read", Kind::file_read},
    {"stat", Kind::file_read},
    {"search", Kind::file_read},
    {"write", Kind::file_write},
    {"edit", Kind::file_write},
    {"mkdir", Kind::file_write},
    {"delete", Kind::file_write},
    {"move", Kind::file_write},
    {"exec", Kind::shell},
}};

std::optional<OperationRow> find_operation(const nlohmann::json& request) {
  const auto mode = request.is_object() ? request.find("mode") : request.end();
  if (!request.is_object() || mode == request.end() || !mode->is_string()) return std::nullopt;
  const auto& name = mode->get_ref<const std::string&>();
  for (const auto& row : kOperations)
    if (row.name == name) return row;
  return std::nullopt;
}

// The policy is read afresh for every request, so the desktop app's changes apply at once.
policy::AccessSettings current_settings() {
  if (const auto file = policy::AccessSettings::default_path()) return policy::AccessSettings::load(*file);
  return policy::AccessSettings{{}, policy::AccessMode::full};
}

}  // namespace

boost::asio::awaitable<nlohmann::json> handle(nlohmann::json request) {
  const std::string id = request_id(request);
  if (!is_valid_request_id(id)) co_return response(id, messages::invalid_request_id);

  const policy::AccessSettings settings = current_settings();
  const auto home = environment::home_directory();
  if (!home) co_return response(id, messages::home_unavailable);

  const auto operation = find_operation(request);
  if (!operation) co_return response(id, messages::unknown_operation);

  // The mode gate comes before any argument is looked at.
  const bool full = settings.mode == policy::AccessMode::full;
  switch (operation->kind) {
    case Kind::shell:
      if (!full) co_return response(id, messages::shell_requires_full_access);
      co_return response(id, co_await shell(request, *home));
    case Kind::file_write:
      if (!full) co_return response(id, messages::modifications_require_full_access);
      break;
    case Kind::file_read:
      break;
  }
  co_return response(id, operate_fs(settings, *home, operation->name, request));
}

}  // namespace operations
