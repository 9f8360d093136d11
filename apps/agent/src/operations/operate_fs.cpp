/*
 * Serves one named file operation on a request's `path`. operate_fs looks the name up in a table
 * of nine branches, resolves and guards the path with the access that row needs, and only then
 * runs the branch, which reads its own further arguments. A Target hands the branch the request,
 * settings, home and guarded path. The reading branches and search judge what they open through a
 * Confinement built from the settings and home, and move guards its destination before moving.
 */
#include <array>
#include <string>

#include "operations/args.hpp"
#include "operations/dispatch.hpp"
#include "operations/guard.hpp"
#include "operations/messages.hpp"
#include "operations/read_list.hpp"
#include "operations/search.hpp"
#include "operations/write_edit.hpp"
#include "policy.hpp"

namespace operations {
namespace {

namespace fs = std::filesystem;

// What a branch sees: the request and its `path`, already resolved and guarded.
struct Target {
  // Target holds only references, so it must not outlive the operate_fs call that builds it from
  // its own arguments and locals.
  const policy::AccessSettings& settings;
  const fs::path& home;
  const nlohmann::json& request;
  const fs::path& path;
};

using Branch = Outcome (*)(const Target&);

struct Operation {
  std::string_view name;
  Access access;
  Branch run;
};

Outcome write_branch(const Target& t) {
  // Any Message from data_string ends the branch before write_atomic touches the file.
  auto content = data_string(t.request, "content", kMaxContentBytes);
  if (const auto* message = std::get_if<Message>(&content)) return *message;
  return write_atomic(t.path, std::get<std::string>(content));
}

Outcome edit_branch(const Target& t) {
  // "old" is read and checked before "new", so a problem with both reports the one in "old".
  auto find = data_string(t.request, "old", kMaxContentBytes);
  if (const auto* message = std::get_if<Message>(&find)) return *message;
  auto replacement = data_string(t.request, "new", kMaxContentBytes);
  if (const auto* message = std::get_if<Message>(&replacement)) return *message;
  return apply_edit(t.path, std::get<std::string>(find), std::get<std::string>(replacement));
}

Outcome search_branch(const Target& t) {
  auto query = data_string(t.request, "query", kMaxQueryBytes);
  if (const auto* message = std::get_if<Message>(&query)) return *message;
  return search_names(t.path, std::get<std::string>(query), Confinement(t.settings, t.home));
}

Outcome move_branch(const Target& t) {
  // The destination passes the same resolution and guard as the source did.
  auto destination = path_arg(t.request, "destination", t.home);
  if (const auto* message = std::get_if<Message>(&destination)) return *message;
  const auto& to = std::get<fs::path>(destination);
  // The destination needs relocate access, so a destination inside or holding a protected folder
  // is refused, just as a deleted one would be.
  if (auto refusal = allowed(t.settings, t.home, to, Access::relocate)) return *refusal;
  return move_path(t.path, to);
}

// The nine file operations and the access each needs from the guard.
constexpr std::array<Operation, 9> kOperations = {{
    {"list", Access::read, [](const Target& t) { return list_dir(t.path, Confinement(t.settings, t.home)); }},
    {"read", Access::read, [](const Target& t) { return read_text(t.path, Confinement(t.settings, t.home)); }},
    {"stat", Access::read, [](const Target& t) { return stat_path(t.path, Confinement(t.settings, t.home)); }},
    {"search", Access::read, search_branch},
    {"write", Access::write, write_branch},
    {"edit", Access::write, edit_branch},
    {"mkdir", Access::write, [](const Target& t) { return make_directory(t.path); }},
    {"delete", Access::relocate, [](const Target& t) { return delete_path(t.path); }},
    {"move", Access::relocate, move_branch},
}};

}  // namespace

Outcome operate_fs(const policy::AccessSettings& settings, const fs::path& home, std::string_view operation,
                   const nlohmann::json& request) {
  const Operation* found = nullptr;
  // The loop does not stop at a match: a later row with the same name would win, so names must
  // stay unique.
  for (const auto& candidate : kOperations)
    if (candidate.name == operation) found = &candidate;

  // Path resolution and the guard come before the operation's other arguments.
  auto resolved = path_arg(request, "path", home);
  if (const auto* message = std::get_if<Message>(&resolved)) return *message;
  const auto& path = std::get<fs::path>(resolved);
  // An unknown name is still resolved and guarded, as a read, so a malformed or protected path is
  // reported ahead of unknown_file_operation.
  const Access access = found != nullptr ? found->access : Access::read;
  if (auto refusal = allowed(settings, home, path, access)) return *refusal;

  if (found == nullptr) return messages::unknown_file_operation;
  return found->run(Target{settings, home, request, path});
}

}  // namespace operations
