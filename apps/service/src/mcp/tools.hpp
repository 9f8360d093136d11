#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace service::mcp {

// One argument of a tool: a string, copied into the operation request as `member`.
struct Argument {
  std::string_view name;
  std::string_view member;
  bool required = true;
  std::string_view description;
};

// One row of the tools table. A tool with an operation becomes one "fs_request" with that
// `mode` on the chosen device; list_devices has none and reads the store.
struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view scope;      // what the token must hold; empty: any valid token
  std::string_view operation;  // the request's `mode`
  std::string_view description;
  std::vector<Argument> arguments;  // without `device`, which every operation tool takes
  std::string_view output_schema;   // JSON Schema of the result's structured content
  bool read_only = false;
  bool destructive = false;
  bool open_world = false;
};

const std::vector<Tool>& tools();
const Tool* find_tool(std::string_view name);

// The tool's entry in a tools/list result.
nlohmann::json describe(const Tool& tool);
// Why the arguments do not match the tool's input schema, or empty when they do.
std::string argument_error(const Tool& tool, const nlohmann::json& arguments);
// The operation request's members (without `type` and `id`) for valid arguments.
nlohmann::json operation_request(const Tool& tool, const nlohmann::json& arguments);
// The path a call names, for the log: `path`, `source` or `cwd`, else empty.
std::string logged_path(const nlohmann::json& arguments);

}  // namespace service::mcp
