#include "operations/dispatch.hpp"

#include <array>
#include <kavro/operations.hpp>
#include <kavro/request_id.hpp>
#include <string_view>

#include "core/access.hpp"
#include "core/guard.hpp"
#include "core/messages.hpp"
#include "core/response.hpp"
#include "operations/args.hpp"
#include "operations/demo_folder.hpp"
#include "operations/read_list.hpp"
#include "operations/search.hpp"
#include "operations/shell.hpp"
#include "operations/write_edit.hpp"

namespace operations {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using policy::AccessMode;
using policy::AccessSettings;

// What a handler sees: the request, and for a file operation its `path` already resolved and
// guarded, with the protected places worked out once for the guard and the operation.
struct Target {
  const AccessSettings& settings;
  const fs::path& home;
  const nlohmann::json& request;
  Access access;
  std::shared_ptr<const ProtectedPlaces> places;  // none for "exec"
  fs::path path;                                  // empty for "exec"
  std::optional<FoundEntry> found;                // the entry `path` names, as the guard found it

  Confinement confinement() const { return Confinement(settings, *places, access); }
};

// Every handler is a coroutine, though only "exec" suspends.
using Handler = asio::awaitable<Outcome> (*)(const Target&);

// The same operation in the demonstration folder, which checks the settings and its paths
// itself (demo_folder.hpp).
using TestFolderHandler = Outcome (*)(const nlohmann::json& request, const std::optional<fs::path>& home,
                                      const AccessSettings& settings);

struct Operation {
  std::string_view name;
  Access access;
  Handler run;
  TestFolderHandler in_test_folder;  // none: the operation is never served in the test folder
};

asio::awaitable<Outcome> list_handler(const Target& t) { co_return list_dir_text(t.path, t.confinement()); }
asio::awaitable<Outcome> read_handler(const Target& t) {
  co_return t.found ? read_text(t.path, *t.found, t.confinement()) : read_text(t.path, t.confinement());
}
asio::awaitable<Outcome> stat_handler(const Target& t) {
  co_return t.found ? stat_path(t.path, *t.found, t.confinement()) : stat_path(t.path, t.confinement());
}

asio::awaitable<Outcome> search_handler(const Target& t) {
  auto query = data_string(t.request, "query", kMaxQueryBytes);
  if (const auto* message = std::get_if<Message>(&query)) co_return *message;
  co_return search_names(t.path, std::get<std::string>(query), t.confinement());
}

asio::awaitable<Outcome> write_handler(const Target& t) {
  auto content = data_string(t.request, "content", kMaxTextBytes);
  if (const auto* message = std::get_if<Message>(&content)) co_return *message;
  const auto& bytes = std::get<std::string>(content);
  co_return t.found ? write_atomic(t.path, bytes, *t.found, t.confinement())
                    : write_atomic(t.path, bytes, t.confinement());
}

asio::awaitable<Outcome> edit_handler(const Target& t) {
  auto find = data_string(t.request, "old", kMaxTextBytes);
  if (const auto* message = std::get_if<Message>(&find)) co_return *message;
  auto replacement = data_string(t.request, "new", kMaxTextBytes);
  if (const auto* message = std::get_if<Message>(&replacement)) co_return *message;
  co_return apply_edit(t.path, std::get<std::string>(find), std::get<std::string>(replacement), t.confinement());
}

asio::awaitable<Outcome> mkdir_handler(const Target& t) { co_return make_directory(t.path, t.confinement()); }
asio::awaitable<Outcome> delete_handler(const Target& t) { co_return delete_path(t.path, t.confinement()); }

asio::awaitable<Outcome> move_handler(const Target& t) {
  // The destination passes the same resolution and guard as the source did.
  auto destination = path_arg(t.request, "destination", t.home);
  if (const auto* message = std::get_if<Message>(&destination)) co_return *message;
  const auto& to = std::get<fs::path>(destination);
  if (auto refusal = allowed(t.settings, *t.places, to, Access::relocate)) co_return *refusal;
  co_return move_path(t.path, to, t.confinement());
}

asio::awaitable<Outcome> exec_handler(const Target& t) { return shell(t.request, t.home); }

// Every operation of the mcp channel, the access it needs, its handler, and its handler in the
// demonstration folder; names compared byte for byte. The rows follow the shared operation
// table, checked below.
constexpr std::array<Operation, kavro::operations.size()> kOperations = {{
    {"list", Access::read, list_handler, demo_folder::list},
    {"read", Access::read, read_handler, demo_folder::read},
    {"stat", Access::read, stat_handler, nullptr},
    {"search", Access::read, search_handler, nullptr},
    {"write", Access::write, write_handler, nullptr},
    {"edit", Access::write, edit_handler, nullptr},
    {"mkdir", Access::write, mkdir_handler, nullptr},
    {"delete", Access::relocate, delete_handler, nullptr},
    {"move", Access::relocate, move_handler, nullptr},
    {"exec", Access::shell, exec_handler, nullptr},
}};

constexpr bool follows_the_shared_table() {
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    if (kOperations[i].name != kavro::operations[i].name) return false;
    if (kOperations[i].access != kavro::operations[i].access) return false;
  }
  return true;
}
static_assert(follows_the_shared_table(), "one handler per shared operation, in its order, with its access");

const Operation* find_operation(const nlohmann::json& request) {
  const auto mode = request.is_object() ? request.find("mode") : request.end();
  if (!request.is_object() || mode == request.end() || !mode->is_string()) return nullptr;
  const auto& name = mode->get_ref<const std::string&>();
  for (const auto& operation : kOperations)
    if (operation.name == name) return &operation;
  return nullptr;
}

// The one check of the access mode: nothing when `mode` grants `access`, else the refusal.
std::optional<Message> mode_refusal(AccessMode mode, Access access) {
  if (mode == AccessMode::full) return std::nullopt;
  switch (access) {
    case Access::read:
      if (mode == AccessMode::status_only) return messages::access_disabled;
      return std::nullopt;
    case Access::write:
    case Access::relocate:
      return messages::modifications_require_full_access;
    case Access::shell:
      return messages::shell_requires_full_access;
  }
  return messages::access_disabled;
}

// Where a request is served: the demonstration folder for an operation it serves whose `demo`
// is the JSON boolean true (a `demo` of any other type does not count), else the home folder.
enum class Root { home, test_folder };

Root root_of(const Operation* operation, const nlohmann::json& request) {
  if (operation == nullptr || operation->in_test_folder == nullptr) return Root::home;
  const auto demo = request.find("demo");
  return demo != request.end() && demo->is_boolean() && demo->get<bool>() ? Root::test_folder : Root::home;
}

// The one check of the request's id. The demonstration folder's requests are judged by their
// length only, as they always have been.
bool id_accepted(std::string_view id, Root root) {
  return root == Root::test_folder ? id.size() == kavro::request_id_bytes : kavro::is_valid_request_id(id);
}

asio::awaitable<Outcome> run(const Operation* operation, const nlohmann::json& request, const fs::path& home,
                             const AccessSettings& settings) {
  if (operation == nullptr) co_return messages::unknown_operation;

  // The mode is checked before any argument is read. Only a reading operation names a
  // malformed path first, and is turned away once its path is known.
  const auto refusal = mode_refusal(settings.mode, operation->access);
  if (refusal && operation->access != Access::read) co_return *refusal;

  Target target{settings, home, request, operation->access, nullptr, {}, {}};
  if (operation->access != Access::shell) {
    // Path resolution and the guard come before the operation's other arguments.
    auto resolved = path_arg(request, "path", home);
    if (const auto* message = std::get_if<Message>(&resolved)) co_return *message;
    if (refusal) co_return *refusal;
    target.path = std::get<fs::path>(std::move(resolved));
    target.places = ProtectedPlaces::now(home);
    if (auto guarded = allowed(settings, *target.places, target.path, operation->access, target.found))
      co_return *guarded;
  }
  // Awaited in a statement of its own: GCC 12 destroys a temporary twice when the co_await sits
  // inside an aggregate initializer.
  Outcome outcome = co_await operation->run(target);
  co_return outcome;
}

// The request's id and what became of it.
struct Reply {
  std::string id;
  Outcome outcome;
};

asio::awaitable<Reply> reply(const nlohmann::json& request, const std::optional<fs::path>& home,
                             const AccessSettings& settings) {
  std::string id = request_id(request);
  const Operation* operation = find_operation(request);
  const Root root = root_of(operation, request);
  if (!id_accepted(id, root)) co_return Reply{std::move(id), messages::invalid_request_id};
  if (root == Root::test_folder) {
    Outcome outcome = operation->in_test_folder(request, home, settings);
    co_return Reply{std::move(id), std::move(outcome)};
  }
  if (!home) co_return Reply{std::move(id), messages::home_unavailable};
  Outcome outcome = co_await run(operation, request, *home, settings);
  co_return Reply{std::move(id), std::move(outcome)};
}

}  // namespace

bool names_an_operation(const nlohmann::json& request) { return find_operation(request) != nullptr; }

asio::awaitable<nlohmann::json> handle(nlohmann::json request, std::optional<fs::path> home, AccessSettings settings) {
  const Reply answer = co_await reply(request, home, settings);
  co_return response(answer.id, answer.outcome);
}

asio::awaitable<std::string> handle_text(nlohmann::json request, std::optional<fs::path> home,
                                         AccessSettings settings) {
  const Reply answer = co_await reply(request, home, settings);
  co_return response_text(answer.id, answer.outcome);
}

}  // namespace operations
