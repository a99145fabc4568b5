// A cold call graph on a project of many scripts with a tsconfig.json, next to a bare client
// that opens the first 500 scripts in walk order before asking, as the service once did.
// KIVO_BENCH_PROJECT names the project, whose scripts call `target`
// (bench/call_graph_open_steps.sh generates it and interleaves the runs); the language server
// comes from PATH.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo/call_graph.hpp"
#include "kivo/lsp_session.hpp"
#include "kivo/walker.hpp"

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
  const std::string root = project();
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
BENCHMARK(BM_ColdCallProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// initialize without options, initialized, didOpen of the first 500 scripts, workspace/symbol,
// references of the last candidate; texts read beforehand.
void BM_OldOpenSteps(benchmark::State& state) {
  const std::string root = project();
  std::vector<std::pair<std::string, std::string>> files;  // uri, text
  kivo::walk_tree(root, [&](const kivo::WalkEntry& e) {
    if (e.is_dir || e.is_error || !kivo::has_script_extension(e.name))
      return kivo::WalkControl::Continue;
    files.emplace_back("file://" + e.path, read_text(e.path));
    return files.size() == kOldOpenedFiles ? kivo::WalkControl::Stop : kivo::WalkControl::Continue;
  });
  const std::string uri = "file://" + root;
  size_t references = 0;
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
                     {"workspaceFolders", kivo::Json::array({{{"name", "project"}, {"uri", uri}}})}});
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
    references = refs.ok() && refs->is_array() ? refs->size() : 0;
  }
  state.counters["references"] = static_cast<double>(references);
}
BENCHMARK(BM_OldOpenSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
