// The stand-in's job-definition reader: any bytes (XML or binary property list) give a job
// that "bootstrap" can start or launchctl's error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "job_definition.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto job = parse_job(std::string_view(reinterpret_cast<const char*>(data), size), "job.plist", error);
  if (!job) {
    if (error.empty()) std::abort();
    return 0;
  }
  // A job names a folder of the state directory and a program to start.
  if (job->label.empty() || job->label == "." || job->label == ".." || job->label.find('/') != std::string::npos)
    std::abort();
  if (job->arguments.empty() || job->arguments.front().empty()) std::abort();
  return 0;
}
