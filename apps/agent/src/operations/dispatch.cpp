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
policy::AccessSettings current_settings(const std::filesystem::path& home) {
  return policy::AccessSettings::load(policy::AccessSettings::file_in(home));
}

// The request's id and what became of it.
struct Reply {
  std::string id;
  Outcome outcome;
};

boost::asio::awaitable<Reply> reply(const nlohmann::json& request) {
  std::string id = request_id(request);
  if (!is_valid_request_id(id)) co_return Reply{std::move(id), messages::invalid_request_id};

  // The home folder is looked up once; the policy file lies under it.
  const auto home = environment::home_directory();
  if (!home) co_return Reply{std::move(id), messages::home_unavailable};
  const policy::AccessSettings settings = current_settings(*home);

  const auto operation = find_operation(request);
  if (!operation) co_return Reply{std::move(id), messages::unknown_operation};

  // The mode gate comes before any argument is looked at.
  const bool full = settings.mode == policy::AccessMode::full;
  switch (operation->kind) {
    case Kind::shell: {
      if (!full) co_return Reply{std::move(id), messages::shell_requires_full_access};
      // Awaited in a statement of its own: GCC 12 destroys a temporary twice when the co_await
      // sits inside an aggregate initializer.
      Outcome outcome = co_await shell(request, *home);
      co_return Reply{std::move(id), std::move(outcome)};
    }
    case Kind::file_write:
      if (!full) co_return Reply{std::move(id), messages::modifications_require_full_access};
      break;
    case Kind::file_read:
      break;
  }
  co_return Reply{std::move(id), operate_fs(settings, *home, operation->name, request)};
}

}  // namespace

boost::asio::awaitable<nlohmann::json> handle(nlohmann::json request) {
  const Reply answer = co_await reply(request);
  co_return response(answer.id, answer.outcome);
}

boost::asio::awaitable<std::string> handle_text(nlohmann::json request) {
  const Reply answer = co_await reply(request);
  co_return response_text(answer.id, answer.outcome);
}

}  // namespace operations
