#include "mcp/tools.hpp"

#include <algorithm>
#include <chrono>
#include <kavro/operations.hpp>
#include <stdexcept>

#include "store/scopes.hpp"

namespace service::mcp {

using json = nlohmann::json;

namespace {

constexpr std::string_view kPathHelp = "A path beginning with `~` (the home folder) or `/`.";
constexpr std::string_view kDeviceHelp = "Device id or exact device name. Optional when exactly one device is online.";

// The descriptions state the limits of the shared operation table in words.
static_assert(kavro::max_text_bytes == 64 * 1024, "descriptions say 64 KiB");
static_assert(kavro::list_limit == 200, "list_directory's description says 200 entries");
static_assert(kavro::search_max_depth == 4, "search_files's description says 4 levels");
static_assert(kavro::command_time_limit == std::chrono::seconds(20), "run_command's description says 20 seconds");

// The rows, each operation tool with the scope its operation's access needs.
std::vector<Tool> rows_with_scopes(std::vector<Tool> rows) {
  for (auto& row : rows) {
    if (row.operation.empty()) continue;
    const auto* operation = kavro::find_operation(row.operation);
    if (operation == nullptr) throw std::logic_error("tool " + std::string(row.name) + " names no operation");
    row.scope = scope_for(operation->access);
  }
  return rows;
}

const std::vector<Tool>& table() {
  static const std::vector<Tool> rows = rows_with_scopes({
      {"list_devices",
       "List devices",
       "",
       "",
       "Lists the devices paired with this Kavro account: id, name, whether it is online (both "
       "of its channels connected) and when it was last seen (seconds since 1970, or null). "
       "Use an id or name as the `device` argument of the other tools.",
       {},
       R"({"type":"object","properties":{"devices":{"type":"array","items":{"type":"object",
"properties":{"id":{"type":"string"},"name":{"type":"string"},"online":{"type":"boolean"},
"lastSeen":{"anyOf":[{"type":"integer"},{"type":"null"}]}},"required":["id","name","online","lastSeen"]}}},
"required":["devices"]})",
       true,
       false,
       false},
      {"read_file",
       "Read file",
       "",
       "read",
       "Reads a UTF-8 text file of at most 64 KiB from the device and returns its content. "
       "`path` is a path beginning with `~` or `/`. The device's own access settings decide "
       "which folders may be read.",
       {{"path", "path", true, kPathHelp}},
       R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},
"required":["path","content"]})",
       true,
       false,
       false},
      {"list_directory",
       "List folder",
       "",
       "list",
       "Lists the entries of a folder on the device (name, type, size in bytes), at most 200 "
       "entries sorted by name. `path` is a path beginning with `~` or `/`.",
       {{"path", "path", true, kPathHelp}},
       R"({"type":"object","properties":{"path":{"type":"string"},"entries":{"type":"array",
"items":{"type":"object","properties":{"name":{"type":"string"},"type":{"type":"string"},
"size":{"anyOf":[{"type":"integer"},{"type":"null"}]}}}},"limit":{"type":"integer"}},"required":["path","entries"]})",
       true,
       false,
       false},
      {"get_file_info",
       "File information",
       "",
       "stat",
       "Tells whether a path on the device is a file, a folder or a symbolic link, and its size "
       "in bytes. `path` is a path beginning with `~` or `/`.",
       {{"path", "path", true, kPathHelp}},
       R"({"type":"object","properties":{"path":{"type":"string"},"directory":{"type":"boolean"},
"file":{"type":"boolean"},"symlink":{"type":"boolean"},"bytes":{"type":"integer"}},
"required":["path","directory","file","symlink","bytes"]})",
       true,
       false,
       false},
      {"search_files",
       "Search names",
       "",
       "search",
       "Finds files and folders whose names contain the query (case-insensitive) under a folder "
       "on the device, at most 4 levels deep; returns their full paths. `path` is a path "
       "beginning with `~` or `/`.",
       {{"path", "path", true, "The folder to search in: a path beginning with `~` or `/`."},
        {"query", "query", true, "Part of the names to find."}},
       R"({"type":"object","properties":{"root":{"type":"string"},"matches":{"type":"array",
"items":{"type":"string"}},"maxDepth":{"type":"integer"}},"required":["root","matches"]})",
       true,
       false,
       false},
      {"write_file",
       "Write file",
       "",
       "write",
       "Creates or replaces a text file on the device with the given content (at most 64 KiB). "
       "`path` is a path beginning with `~` or `/`. Needs Full Access in the device's Kavro "
       "settings.",
       {{"path", "path", true, kPathHelp}, {"content", "content", true, "The file's new content."}},
       R"({"type":"object","properties":{"path":{"type":"string"},"bytesWritten":{"type":"integer"}},
"required":["path","bytesWritten"]})",
       false,
       true,
       false},
      {"edit_file",
       "Edit file",
       "",
       "edit",
       "Replaces the one occurrence of old_text with new_text in a text file of at most 64 KiB "
       "on the device; fails when old_text is missing or occurs more than once. `path` is a path "
       "beginning with `~` or `/`. Needs Full Access.",
       {{"path", "path", true, kPathHelp},
        {"old_text", "old", true, "The exact text to replace; must occur exactly once."},
        {"new_text", "new", true, "The text to put in its place."}},
       R"({"type":"object","properties":{"path":{"type":"string"},"replacements":{"type":"integer"}},
"required":["path","replacements"]})",
       false,
       true,
       false},
      {"create_directory",
       "Create folder",
       "",
       "mkdir",
       "Creates one folder on the device; its parent must exist and the folder must not. `path` "
       "is a path beginning with `~` or `/`. Needs Full Access.",
       {{"path", "path", true, kPathHelp}},
       R"({"type":"object","properties":{"created":{"type":"string"}},"required":["created"]})",
       false,
       false,
       false},
      {"delete_path",
       "Delete",
       "",
       "delete",
       "Deletes a file or an empty folder on the device; folders with content are not deleted. "
       "`path` is a path beginning with `~` or `/`. Needs Full Access.",
       {{"path", "path", true, kPathHelp}},
       R"({"type":"object","properties":{"deleted":{"type":"string"},"nonRecursive":{"type":"boolean"}},
"required":["deleted"]})",
       false,
       true,
       false},
      {"move_path",
       "Move or rename",
       "",
       "move",
       "Moves or renames a file or folder on the device; the destination must not exist. "
       "`source` and `destination` are each a path beginning with `~` or `/`. Needs Full Access.",
       {{"source", "path", true, "The path to move: a path beginning with `~` or `/`."},
        {"destination", "destination", true, "The new path: a path beginning with `~` or `/`."}},
       R"({"type":"object","properties":{"from":{"type":"string"},"to":{"type":"string"}},
"required":["from","to"]})",
       false,
       true,
       false},
      {"run_command",
       "Run command",
       "",
       "exec",
       "Runs a shell command on the device and returns its exit code, standard output and "
       "standard error. The command is stopped after 20 seconds. `cwd`, if given, is a path "
       "beginning with `~` or `/`. Needs Full Access.",
       {{"command", "command", true, "The command line, run by the device's shell."},
        {"cwd", "cwd", false, "Working folder: a path beginning with `~` or `/` (default: home)."}},
       R"({"type":"object","properties":{"exitCode":{"anyOf":[{"type":"integer"},{"type":"null"}]},
"stdout":{"type":"string"},"stderr":{"type":"string"},"durationLimitSeconds":{"type":"integer"}},
"required":["exitCode","stdout","stderr"]})",
       false,
       true,
       true},
  });
  return rows;
}

// Every operation tool takes the optional `device` argument.
std::vector<Argument> all_arguments(const Tool& tool) {
  auto arguments = tool.arguments;
  if (!tool.operation.empty()) arguments.push_back({"device", "", false, kDeviceHelp});
  return arguments;
}

}  // namespace

const std::vector<Tool>& tools() { return table(); }

const Tool* find_tool(std::string_view name) {
  const auto& rows = table();
  const auto found = std::find_if(rows.begin(), rows.end(), [&](const Tool& t) { return t.name == name; });
  return found == rows.end() ? nullptr : &*found;
}

json describe(const Tool& tool) {
  json properties = json::object();
  json required = json::array();
  for (const auto& argument : all_arguments(tool)) {
    properties[std::string(argument.name)] = {{"type", "string"}, {"description", argument.description}};
    if (argument.required) required.push_back(argument.name);
  }
  json input{{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
  if (!required.empty()) input["required"] = required;
  return json{{"name", tool.name},
              {"title", tool.title},
              {"description", tool.description},
              {"inputSchema", input},
              {"outputSchema", json::parse(tool.output_schema)},
              {"annotations",
               {{"title", tool.title},
                {"readOnlyHint", tool.read_only},
                {"destructiveHint", tool.destructive},
                {"idempotentHint", tool.read_only},
                {"openWorldHint", tool.open_world}}}};
}

std::string argument_error(const Tool& tool, const json& arguments) {
  if (!arguments.is_object()) return "arguments must be an object";
  const auto known = all_arguments(tool);
  for (const auto& item : arguments.items()) {
    const std::string& key = item.key();
    const auto& value = item.value();
    const auto found = std::find_if(known.begin(), known.end(), [&key](const Argument& a) { return a.name == key; });
    if (found == known.end()) return "unknown argument \"" + key + "\"";
    if (!value.is_string()) return "argument \"" + key + "\" must be a string";
  }
  for (const auto& argument : known) {
    if (argument.required && !arguments.contains(argument.name)) {
      return "missing argument \"" + std::string(argument.name) + "\"";
    }
  }
  return {};
}

json operation_request(const Tool& tool, const json& arguments) {
  json members{{"mode", tool.operation}};
  for (const auto& argument : tool.arguments) {
    const auto found = arguments.find(argument.name);
    if (found != arguments.end()) members[std::string(argument.member)] = *found;
  }
  return members;
}

std::string logged_path(const json& arguments) {
  for (const char* key : {"path", "source", "cwd"}) {
    const auto found = arguments.find(key);
    if (found != arguments.end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

}  // namespace service::mcp
