// A cold call graph on a project of many scripts with a tsconfig.json, next to a bare client
// that opens the first 500 scripts in walk order before asking, as the service once did.
// KIVO_BENCH_PROJECT names the project, whose scripts call `target`
// (bench/call_graph_open_steps.sh generates it and interleaves the runs); the language server
// comes from PATH.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/lsp_call_graph.hpp"
#include "lsp_bench.hpp"

namespace {

constexpr const char* kSymbol = "target";
constexpr size_t kOldOpenedFiles = 500;

std::string project() {
  const char* dir = std::getenv("KIVO_BENCH_PROJECT");
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("set KIVO_BENCH_PROJECT");
  char* canonical = ::realpath(dir, nullptr);
  const std::string real = canonical ? canonical : dir;
  std::free(canonical);
  return real;
}

void BM_ColdCallProject(benchmark::State& state) {
  kivo::bench::run_cold_calls(state, project(), kSymbol);
}
BENCHMARK(BM_ColdCallProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The former steps: initialize without options and the first 500 scripts opened before asking.
void BM_OldOpenSteps(benchmark::State& state) {
  const std::string root = project();
  const auto files = kivo::bench::script_documents(root, kOldOpenedFiles);
  size_t references = 0;
  for (auto _ : state) {
    auto refs =
        kivo::bench::bare_exchange(root, files, kSymbol, kivo::bench::InitializeOptions::None);
    if (!refs.ok()) {
      state.SkipWithError(refs.error().display().c_str());
      return;
    }
    references = *refs;
  }
  state.counters["references"] = static_cast<double>(references);
}
BENCHMARK(BM_OldOpenSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
