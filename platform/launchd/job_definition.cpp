#include "job_definition.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <kavro/job.hpp>
#include <string_view>

namespace {

// The text of a string node. A string with a NUL byte in it counts as no string: no program,
// argument, variable or path can hold one (and libplist's own getter aborts on it).
std::optional<std::string> string_value(plist_t node) {
  if (!PLIST_IS_STRING(node)) return std::nullopt;
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (value == nullptr) return std::string();
  const std::string text(value, static_cast<std::size_t>(length));
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// The shared keys are string views; libplist wants NUL-terminated ones.
plist_t dict_item(plist_t dict, std::string_view key) { return plist_dict_get_item(dict, std::string(key).c_str()); }

std::optional<std::string> dict_string(plist_t dict, std::string_view key) {
  return string_value(dict_item(dict, key));
}

bool dict_bool(plist_t dict, std::string_view key) {
  plist_t node = dict_item(dict, key);
  if (PLIST_IS_BOOLEAN(node)) {
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
  }
  // A KeepAlive dictionary of conditions counts as "keep it alive".
  return PLIST_IS_DICT(node);
}

// The name of a dictionary key, or nothing for a key with a NUL byte in it (a binary property
// list can carry one in UTF-16). libplist's key getter aborts on such a key, so it is told by
// the key's XML form first, which keeps every byte.
std::optional<std::string> key_name(plist_t key) {
  char* xml = nullptr;
  uint32_t xml_length = 0;
  plist_to_xml(key, &xml, &xml_length);
  const bool holds_nul = xml == nullptr || std::memchr(xml, '\0', xml_length) != nullptr;
  if (xml != nullptr) plist_to_xml_free(xml);
  if (holds_nul) return std::nullopt;
  char* name = nullptr;
  plist_get_key_val(key, &name);
  if (name == nullptr) return std::nullopt;
  std::string text(name);
  std::free(name);
  return text;
}

}  // namespace

std::optional<Job> parse_job(std::string_view data, const std::string& path, std::string& error) {
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!PLIST_IS_DICT(root)) {
    if (root) plist_free(root);
    error = "Invalid property list: " + path;
    return std::nullopt;
  }
  namespace key = kavro::job_key;
  Job job;
  job.label = dict_string(root, key::label).value_or("");
  if (plist_t args = dict_item(root, key::program_arguments); PLIST_IS_ARRAY(args)) {
    for (uint32_t i = 0; i < plist_array_get_size(args); ++i) {
      if (auto value = string_value(plist_array_get_item(args, i))) job.arguments.push_back(std::move(*value));
    }
  }
  if (auto program = dict_string(root, "Program")) {
    if (job.arguments.empty())
      job.arguments.push_back(*program);
    else
      job.arguments[0] = *program;
  }
  job.run_at_load = dict_bool(root, key::run_at_load);
  job.keep_alive = dict_bool(root, key::keep_alive);
  if (plist_t env = dict_item(root, key::environment); PLIST_IS_DICT(env)) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(env, &it);
    for (;;) {
      plist_t value = nullptr;
      plist_dict_next_item(env, it, nullptr, &value);
      if (!value) break;
      const auto name = key_name(plist_dict_item_get_key(value));
      const auto text = string_value(value);
      if (name && text) job.environment[*name] = *text;
    }
    std::free(it);
  }
  job.stdout_path = dict_string(root, key::stdout_path).value_or("/dev/null");
  job.stderr_path = dict_string(root, key::stderr_path).value_or("/dev/null");
  plist_free(root);

  const bool plain_label =
      !job.label.empty() && job.label != "." && job.label != ".." && job.label.find('/') == std::string::npos;
  if (!plain_label || job.arguments.empty() || job.arguments[0].empty()) {
    error = "Invalid job definition (Label and ProgramArguments are required): " + path;
    return std::nullopt;
  }
  return job;
}
