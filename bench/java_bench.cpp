// repo.map and symbol.lookup.fuzzy over a large Java tree, next to universal-ctags indexing the
// same tree, plus the per-line cost of the index on ordinary and hostile lines.
// The tree comes from KIVO_BENCH_TREE (bench/java_vs_ctags.sh generates it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "envelope.hpp"
#include "kivo/json.hpp"
#include "kivo/lookup.hpp"
#include "kivo/repo_map.hpp"
#include "router.hpp"
#include "service_state.hpp"

namespace {

std::string bench_tree() {
  const char* tree = std::getenv("KIVO_BENCH_TREE");
  if (tree == nullptr || *tree == '\0') throw std::runtime_error("set KIVO_BENCH_TREE");
  return tree;
}

kivo::adapter::RequestEnvelope request(std::string action, kivo::Json payload) {
  kivo::adapter::RequestEnvelope r;
  r.version = "v0";
  r.request_id = "bench";
  r.trace_id = "bench";
  r.source = "bench";
  r.target = "kivo";
  r.action = std::move(action);
  r.payload = std::move(payload);
  return r;
}

// The whole action as a client sees it: routing, the map, its JSON value and the response line.
void run_action(benchmark::State& state, const std::string& action, const kivo::Json& payload) {
  kivo::adapter::ServiceState service;
  service.warmed_up.store(true);
  size_t bytes = 0;
  for (auto _ : state) {
    auto response = kivo::adapter::dispatch_action(service, request(action, payload));
    if (response.status != "ok") {
      state.SkipWithError("action failed");
      return;
    }
    std::string line;
    kivo::adapter::serialize_response_envelope(response, line);
    bytes = line.size();
  }
  state.counters["response_bytes"] = static_cast<double>(bytes);
}

void BM_RepoMapAction(benchmark::State& state) {
  run_action(state, "repo.map", {{"path", bench_tree()}});
}
BENCHMARK(BM_RepoMapAction)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FuzzyLookupAction(benchmark::State& state) {
  // On a generated tree this matches a method in every file: all are read, scored and ranked.
  const char* query = std::getenv("KIVO_BENCH_QUERY");
  run_action(state, "symbol.lookup.fuzzy",
             {{"path", bench_tree()}, {"symbol", query && *query ? query : "Method1"}});
}
BENCHMARK(BM_FuzzyLookupAction)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library alone, without routing and JSON.
void BM_BuildJavaRepoMap(benchmark::State& state) {
  const std::string root = bench_tree();
  size_t files = 0;
  for (auto _ : state) {
    auto map = kivo::build_java_repo_map(root);
    if (!map.ok()) {
      state.SkipWithError(map.error().display().c_str());
      return;
    }
    files = map->files.size();
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_BuildJavaRepoMap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CtagsJava(benchmark::State& state) {
  const std::string quoted = "'" + bench_tree() + "'";
  std::string command = "ctags -R --languages=Java -f /dev/null " + quoted;
  // On some trees ctags wants to truncate its tag file, which /dev/null refuses; the same
  // work written to a pipe then stands in.
  if (std::system((command + " 2>/dev/null").c_str()) != 0)
    command = "ctags -R --languages=Java -f - " + quoted + " >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ctags failed");
  }
}
BENCHMARK(BM_CtagsJava)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per-byte cost of the line index on ordinary source and on one 1 MB hostile line.
void index_bench(benchmark::State& state, const std::string& text) {
  auto indexer = kivo::JavaSourceIndexer::create();
  for (auto _ : state) {
    kivo::FileSymbols out;
    indexer->index(text, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

std::string repeated(std::string_view unit, size_t size) {
  std::string s;
  while (s.size() < size) s.append(unit);
  return s;
}

void BM_IndexOrdinarySource(benchmark::State& state) {
  index_bench(state, repeated("public class A {\n    public int method0(int x) {\n"
                              "        return helper0(x) + 0;\n    }\n"
                              "    private static int helper0(int x) { return x * 2; }\n"
                              "    // a comment about nothing\n\n",
                              1 << 20));
}
BENCHMARK(BM_IndexOrdinarySource)->Unit(benchmark::kMillisecond);

void BM_IndexHostileWords(benchmark::State& state) { index_bench(state, repeated("a ", 1 << 20)); }
BENCHMARK(BM_IndexHostileWords)->Unit(benchmark::kMillisecond);

void BM_IndexHostileHead(benchmark::State& state) {
  index_bench(state, repeated("a ", 1 << 20) + "b() {");
}
BENCHMARK(BM_IndexHostileHead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
