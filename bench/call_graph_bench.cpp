// The call graph's costs: a cache hit on a large tree next to find(1) reading the same
// metadata, and a cold call next to a bare exchange of the same messages with the same server.
// KIVO_BENCH_TREE names the large tree, KIVO_BENCH_SMALL a small project whose scripts export
// `target` (bench/call_graph_vs_find.sh generates both); the language server comes from PATH.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/call_graph.hpp"
#include "kivo/call_graph_cache.hpp"
#include "kivo/lsp_session.hpp"
#include "kivo/walker.hpp"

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
  const std::string root = env_dir("KIVO_BENCH_SMALL");
  size_t calls = 0;
  for (auto _ : state) {
    auto graph = kivo::lsp_call_graph(root, kSymbol, 1);
    if (!graph.ok()) {
      state.SkipWithError(graph.error().display().c_str());
      return;
    }
    calls = graph->calls.size();
  }
  state.counters["calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_ColdCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The same messages with nothing around them: file list and texts read beforehand, answers
// taken as they come.
void BM_BareExchange(benchmark::State& state) {
  const std::string root = env_dir("KIVO_BENCH_SMALL");
  char* canonical = ::realpath(root.c_str(), nullptr);
  const std::string real = canonical ? canonical : root;
  std::free(canonical);
  std::vector<std::pair<std::string, std::string>> files;  // uri, text
  kivo::walk_tree(real, [&](const kivo::WalkEntry& e) {
    if (!e.is_dir && !e.is_error && kivo::has_script_extension(e.name))
      files.emplace_back("file://" + e.path, read_text(e.path));
    return kivo::WalkControl::Continue;
  });
  const std::string uri = "file://" + real;
  for (auto _ : state) {
    auto session = kivo::start_lsp_session(root);
    if (!session.ok()) {
      state.SkipWithError(session.error().display().c_str());
      return;
    }
    auto& s = **session;
    (void)s.request("initialize",
                    {{"capabilities", kivo::Json::object()},
                     {"processId", static_cast<uint64_t>(::getpid())},
                     {"rootUri", uri},
                     {"workspaceFolders", kivo::Json::array({{{"name", "small"}, {"uri", uri}}})}});
    (void)s.notify("initialized", kivo::Json::object());
    for (const auto& [file_uri, text] : files) {
      (void)s.notify(
          "textDocument/didOpen",
          {{"textDocument",
            {{"languageId", "typescript"}, {"text", text}, {"uri", file_uri}, {"version", 1}}}});
    }
    auto symbols = s.request("workspace/symbol", {{"query", kSymbol}});
    if (!symbols.ok() || !symbols->is_array() || symbols->empty()) {
      state.SkipWithError("no workspace symbol");
      return;
    }
    const kivo::Json& best = symbols->back();
    auto refs = s.request("textDocument/references",
                          {{"context", {{"includeDeclaration", true}}},
                           {"position", best["location"]["range"]["start"]},
                           {"textDocument", {{"uri", best["location"]["uri"]}}}});
    benchmark::DoNotOptimize(refs);
  }
}
BENCHMARK(BM_BareExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
