#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

// The operations a device carries out, as the agent runs them and the service offers them as
// tools: each one's name on the wire, the access it needs and its arguments. The agent's
// handlers and the service's tools are both checked against this table, so neither can add,
// drop or rename an operation alone.
namespace kavro {

// What an operation needs of the device's access mode. `relocate`: "move" and "delete", which
// the guard also keeps from taking a folder that holds a protected one. `shell`: "exec", which
// has no path to guard.
enum class Access { read, write, relocate, shell };

// The most text an operation takes or gives at once: a file read, written or edited, the
// `content`, `old` and `new` arguments, and each output stream of a command.
inline constexpr std::size_t max_text_bytes = 64 * 1024;
inline constexpr std::size_t max_path_bytes = 2048;
inline constexpr std::size_t max_query_bytes = 128;
inline constexpr std::size_t max_command_bytes = 4096;

// "list" answers at most this many entries; "search" reads at most this many per folder.
inline constexpr std::size_t list_limit = 200;
inline constexpr int search_max_depth = 4;
inline constexpr std::size_t search_max_matches = 100;

// A command is stopped after this long.
inline constexpr std::chrono::seconds command_time_limit{20};

// The deepest nesting of arrays and objects the agent reads in a request. A valid request is an
// object of strings (depth 1); members the agent ignores may nest, and this leaves them far more
// room than any client uses, while a text of a million `[` is refused before it is parsed.
inline constexpr std::size_t max_request_nesting = 256;

struct Argument {
  std::string_view member;  // the request's member
  std::size_t max_bytes;
  bool required;
  bool path;  // resolved against the home folder and guarded
};

struct Operation {
  std::string_view name;  // the request's "mode"
  Access access;
  std::array<Argument, 3> arguments;  // the unused ones have an empty member

  constexpr std::size_t argument_count() const {
    std::size_t count = 0;
    while (count < arguments.size() && !arguments[count].member.empty()) ++count;
    return count;
  }
};

namespace detail {
inline constexpr Argument path{"path", max_path_bytes, true, true};
inline constexpr Argument text(std::string_view member) { return {member, max_text_bytes, true, false}; }
}  // namespace detail

inline constexpr std::array<Operation, 10> operations{{
    {"list", Access::read, {detail::path}},
    {"read", Access::read, {detail::path}},
    {"stat", Access::read, {detail::path}},
    {"search", Access::read, {detail::path, Argument{"query", max_query_bytes, true, false}}},
    {"write", Access::write, {detail::path, detail::text("content")}},
    {"edit", Access::write, {detail::path, detail::text("old"), detail::text("new")}},
    {"mkdir", Access::write, {detail::path}},
    {"delete", Access::relocate, {detail::path}},
    {"move", Access::relocate, {detail::path, Argument{"destination", max_path_bytes, true, true}}},
    {"exec", Access::shell,
     {Argument{"command", max_command_bytes, true, false}, Argument{"cwd", max_path_bytes, false, true}}},
}};

// The row named `name`, or null.
constexpr const Operation* find_operation(std::string_view name) {
  for (const auto& operation : operations)
    if (operation.name == name) return &operation;
  return nullptr;
}

// The argument of `operation` named `member`, or null.
constexpr const Argument* find_argument(const Operation& operation, std::string_view member) {
  for (std::size_t i = 0; i < operation.argument_count(); ++i)
    if (operation.arguments[i].member == member) return &operation.arguments[i];
  return nullptr;
}

}  // namespace kavro
