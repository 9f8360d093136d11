#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A job definition: the property list that "bootstrap" loads.
struct Job {
  std::string label;
  std::string plist_path;
  std::vector<std::string> arguments;
  bool run_at_load = false;
  bool keep_alive = false;
  std::map<std::string, std::string> environment;
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
};

// The job that `data` (XML or binary property list) defines. Nothing, with `error` set to
// launchctl's message naming `path`, when it is no valid job. Leaves `plist_path` empty.
std::optional<Job> parse_job(std::string_view data, const std::string& path, std::string& error);
