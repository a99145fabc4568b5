// The call graph's costs: a cache hit on a large tree next to find(1) reading the same
// metadata, and a cold call next to a bare exchange of the same messages with the same server.
// KIVO_BENCH_TREE names the large tree, KIVO_BENCH_SMALL a small project whose scripts export
// `target` (bench/call_graph_vs_find.sh generates both); the language server comes from PATH.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/cached_call_graph.hpp"
#include "kivo/lsp_call_graph.hpp"
#include "lsp_bench.hpp"

namespace {

std::string env_dir(const char* name) {
  const char* dir = std::getenv(name);
  if (dir == nullptr || *dir == '\0') throw std::runtime_error(std::string("set ") + name);
  return dir;
}

constexpr const char* kSymbol = "target";

void BM_CacheHit(benchmark::State& state) {
  const std::string root = env_dir("KIVO_BENCH_TREE");
  kivo::CallGraphCache cache;
  auto primed = kivo::call_graph(cache, root, kSymbol, 1);
  if (!primed.ok()) {
    state.SkipWithError(primed.error().display().c_str());
    return;
  }
  state.counters["calls"] = static_cast<double>(primed->calls.size());
  for (auto _ : state) {
    auto hit = kivo::call_graph(cache, root, kSymbol, 1);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintfTimeSize(benchmark::State& state) {
  const std::string command =
      "find '" + env_dir("KIVO_BENCH_TREE") + "' -name '*.ts' -printf '%T@ %s\\n' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindPrintfTimeSize)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole uncached query: walks, session, opened scripts, callers.
void BM_ColdCall(benchmark::State& state) {
  kivo::bench::run_cold_calls(state, env_dir("KIVO_BENCH_SMALL"), kSymbol);
}
BENCHMARK(BM_ColdCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same messages with nothing around them: file list and texts read beforehand, answers
// taken as they come.
void BM_BareExchange(benchmark::State& state) {
  const std::string root = env_dir("KIVO_BENCH_SMALL");
  char* canonical = ::realpath(root.c_str(), nullptr);
  const std::string real = canonical ? canonical : root;
  std::free(canonical);
  const auto files = kivo::bench::script_documents(real, SIZE_MAX);
  for (auto _ : state) {
    auto refs = kivo::bench::bare_exchange(real, files, kSymbol,
                                           kivo::bench::InitializeOptions::AsTheService);
    if (!refs.ok()) {
      state.SkipWithError(refs.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(refs);
  }
}
BENCHMARK(BM_BareExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
