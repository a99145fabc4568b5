// Warm-up scan of a large tree, next to find(1) doing the same listing and time reading.
// The tree comes from KIVO_BENCH_TREE (bench/warmup_vs_find.sh generates it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "warmup.hpp"

namespace {

std::string bench_tree() {
  const char* tree = std::getenv("KIVO_BENCH_TREE");
  if (tree == nullptr || *tree == '\0') throw std::runtime_error("set KIVO_BENCH_TREE");
  return tree;
}

// Every path reported: the first warm-up of a root.
void BM_WarmupFirstScan(benchmark::State& state) {
  const std::string root = bench_tree();
  size_t files = 0;
  kivo::adapter::WarmupSnapshotStore store;
  for (auto _ : state) {
    state.PauseTiming();
    store.lock()->clear();
    state.ResumeTiming();
    auto result = kivo::adapter::refresh_warmup_snapshot(store, root);
    if (!result.ok())
      state.SkipWithError(result.error().display().c_str());
    else
      files = result->changed_files.size();
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_WarmupFirstScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Nothing changed: the steady state of repeated warm-ups.
void BM_WarmupRescan(benchmark::State& state) {
  const std::string root = bench_tree();
  kivo::adapter::WarmupSnapshotStore store;
  (void)kivo::adapter::refresh_warmup_snapshot(store, root);
  for (auto _ : state) {
    auto result = kivo::adapter::refresh_warmup_snapshot(store, root);
    if (!result.ok() || !result->changed_files.empty()) state.SkipWithError("unexpected change");
  }
}
BENCHMARK(BM_WarmupRescan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintfMtime(benchmark::State& state) {
  const std::string command =
      "find '" + bench_tree() + "' -name '*.java' -printf '%T@\\n' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindPrintfMtime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
