// The file operations as the dispatcher serves them, in process: policy load, path guard,
// operation and the answer's JSON text, in a generated temporary home (no policy file, so
// access is full).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "operations/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A temporary home for the whole run, removed at exit.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "kavro-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;

    write_file(path_ / "small.txt", std::string(4096, 'a'));
    write_file(path_ / "large.txt", std::string(65536, 'b'));
    for (int i = 0; i < 200; ++i) write_file(path_ / "listing" / ("entry-" + std::to_string(i) + ".txt"), "x");
    // 7,230 entries in 3,616 folders: three levels of 15 folders each, one file in every
    // folder below the root of the tree.
    for (int a = 0; a < 15; ++a) {
      const fs::path first = path_ / "tree" / ("dir" + std::to_string(a));
      write_file(first / "note.md", "");
      for (int b = 0; b < 15; ++b) {
        const fs::path second = first / ("sub" + std::to_string(b));
        write_file(second / "readme.txt", "");
        for (int c = 0; c < 15; ++c) write_file(second / ("leaf" + std::to_string(c)) / "data.bin", "");
      }
    }
  }
  ~BenchHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

BenchHome& bench_home() {
  static BenchHome home;
  return home;
}

json request(std::string_view mode, json members) {
  members["type"] = "fs_request";
  members["id"] = "0123abcd-ABCD-4ef0-89ab-0123456789ab";
  members["mode"] = mode;
  return members;
}

void run_requests(benchmark::State& state, const json& prototype) {
  const fs::path& home = bench_home().path();
  boost::asio::io_context context;
  for (auto _ : state) {
    std::string response;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
          // The policy is read for every request, as the agent reads it.
          auto settings = policy::AccessSettings::load(policy::AccessSettings::file_in(home));
          response = co_await operations::handle_text(prototype, home, std::move(settings));
        },
        boost::asio::detached);
    context.restart();
    context.run();
    if (response.find(R"("ok":true)") == std::string::npos) {
      state.SkipWithError(response.c_str());
      break;
    }
    benchmark::DoNotOptimize(response);
  }
}

void BM_Read4KiB(benchmark::State& state) { run_requests(state, request("read", {{"path", "~/small.txt"}})); }
void BM_Read64KiB(benchmark::State& state) { run_requests(state, request("read", {{"path", "~/large.txt"}})); }
void BM_List200(benchmark::State& state) { run_requests(state, request("list", {{"path", "~/listing"}})); }
void BM_Stat(benchmark::State& state) { run_requests(state, request("stat", {{"path", "~/small.txt"}})); }
void BM_SearchTree(benchmark::State& state) {
  // Matches nothing, so the whole tree is walked.
  run_requests(state, request("search", {{"path", "~/tree"}, {"query", "NO-SUCH-NAME"}}));
}
void BM_Write4KiB(benchmark::State& state) {
  run_requests(state, request("write", {{"path", "~/written.txt"}, {"content", std::string(4096, 'w')}}));
}

BENCHMARK(BM_Read4KiB);
BENCHMARK(BM_Read64KiB);
BENCHMARK(BM_List200);
BENCHMARK(BM_Stat);
BENCHMARK(BM_SearchTree);
BENCHMARK(BM_Write4KiB);

}  // namespace

BENCHMARK_MAIN();
