// The agent at rest with both channels up and acknowledged: resident, proportional (PSS) and
// private memory, and CPU time spent over ten idle seconds (one heartbeat per channel falls
// into them). RSS counts in full the clean library pages that every program shares; PSS
// counts a share of them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/connected_agent.hpp"

namespace {

using testing_support::ConnectedAgent;

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The sum of the named fields of /proc/<pid>/smaps_rollup, in KiB.
long rollup_kib(pid_t pid, std::initializer_list<std::string_view> names) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long total = 0;
  while (std::getline(rollup, line))
    for (const auto name : names)
      if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
        total += std::stol(line.substr(name.size() + 1));
  return total;
}

// User plus system time of the process, in milliseconds.
double cpu_millis(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_IdleAgent(benchmark::State& state) {
  for (auto _ : state) {
    ConnectedAgent setup(testing_support::Environment{{"KAVRO_TEST_TIME_SCALE_MS", "1000"}});
    if (!setup.account || !setup.mcp) {
      state.SkipWithError("agent did not connect");
      return;
    }
    setup.account->send_text("ready");
    setup.mcp->send_text("ready");
    // One request, so the operation path has been used once too.
    setup.request(testing_support::fs_request("stat", {{"path", "~"}}));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const pid_t pid = setup.agent->pid();
    const double before = cpu_millis(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["cpu_ms_per_10s"] = cpu_millis(pid) - before;
    state.counters["rss_kib"] = static_cast<double>(resident_kib(pid));
    state.counters["pss_kib"] = static_cast<double>(rollup_kib(pid, {"Pss"}));
    state.counters["private_kib"] = static_cast<double>(rollup_kib(pid, {"Private_Clean", "Private_Dirty"}));
  }
}

BENCHMARK(BM_IdleAgent)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
