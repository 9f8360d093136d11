// Cost of one "exec" (spawn, both pipes, exit) and of the demonstration folder's read and list.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "operations/shell.hpp"
#include "support/dispatch.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// A temporary home with a Kavro-Test folder of 100 small files; HOME points at it.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "kavro-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::create_directories(path_ / "Kavro-Test");
    for (int i = 0; i < 100; ++i) std::ofstream(path_ / "Kavro-Test" / ("note" + std::to_string(i) + ".txt")) << "text";
    std::ofstream(path_ / "Kavro-Test" / "page.txt") << std::string(16000, 'p');
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void run_exec(benchmark::State& state, const std::string& command) {
  BenchHome home;
  const json request = {{"command", command}};
  for (auto _ : state) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto outcome = co_await operations::shell(request, home.path());
          benchmark::DoNotOptimize(outcome);
        },
        asio::detached);
    io.run();
  }
}

void BM_ExecEcho(benchmark::State& state) { run_exec(state, "echo hi"); }
BENCHMARK(BM_ExecEcho)->Unit(benchmark::kMillisecond);

void BM_Exec64KiBOutput(benchmark::State& state) { run_exec(state, "head -c 65536 /dev/zero | tr '\\0' a"); }
BENCHMARK(BM_Exec64KiBOutput)->Unit(benchmark::kMillisecond);

void BM_TestFolderRead16KB(benchmark::State& state) {
  BenchHome home;
  const json request = {{"id", std::string(36, 'a')}, {"mode", "read"}, {"path", "page.txt"}, {"demo", true}};
  for (auto _ : state) benchmark::DoNotOptimize(testing_support::answer(request));
}
BENCHMARK(BM_TestFolderRead16KB)->Unit(benchmark::kMicrosecond);

void BM_TestFolderList100(benchmark::State& state) {
  BenchHome home;
  const json request = {{"id", std::string(36, 'a')}, {"mode", "list"}, {"demo", true}};
  for (auto _ : state) benchmark::DoNotOptimize(testing_support::answer(request));
}
BENCHMARK(BM_TestFolderList100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
