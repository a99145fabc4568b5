// The cold call-graph benchmarks' pieces: the uncached query itself, and a bare client of the
// language server as their anchor (the messages of a query with nothing around them, file
// texts read beforehand).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kivo/lsp_call_graph.hpp"
#include "kivo/lsp_session.hpp"
#include "kivo/walker.hpp"

namespace kivo::bench {

// lsp_call_graph on root for every iteration; the number of callers as a counter.
inline void run_cold_calls(benchmark::State& state, const std::string& root,
                           const std::string& symbol) {
  size_t calls = 0;
  for (auto _ : state) {
    auto graph = lsp_call_graph(root, symbol, 1);
    if (!graph.ok()) {
      state.SkipWithError(graph.error().display().c_str());
      return;
    }
    calls = graph->calls.size();
  }
  state.counters["calls"] = static_cast<double>(calls);
}

struct Document {
  std::string uri;
  std::string text;
};

// The first `limit` script files under the canonical root, in walk order.
inline std::vector<Document> script_documents(const std::string& root, size_t limit) {
  std::vector<Document> files;
  walk_tree(root, [&](const WalkEntry& e) {
    if (e.is_dir || e.is_error || !has_script_extension(e.name)) return WalkControl::kContinue;
    std::ifstream in(e.path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    files.push_back({"file://" + e.path, text.str()});
    return files.size() == limit ? WalkControl::kStop : WalkControl::kContinue;
  });
  return files;
}

enum class InitializeOptions { None, AsTheService };

// initialize, initialized, a didOpen per document, workspace/symbol, and the references of the
// last candidate. The number of references, or the failure's text.
inline Result<size_t> bare_exchange(const std::string& root, const std::vector<Document>& files,
                                    const std::string& symbol, InitializeOptions options) {
  auto session = start_lsp_session(root);
  if (!session.ok()) return fail(session.error().display());
  auto& s = **session;
  const std::string uri = "file://" + root;
  Json params = {{"capabilities", Json::object()},
                 {"processId", static_cast<uint64_t>(::getpid())},
                 {"rootUri", uri},
                 {"workspaceFolders", Json::array({{{"name", "project"}, {"uri", uri}}})}};
  if (options == InitializeOptions::AsTheService) {
    Json tsserver = {{"useSyntaxServer", "never"}};
    if (!s.tsserver_path().empty()) tsserver["path"] = s.tsserver_path();
    params["initializationOptions"] = {{"disableAutomaticTypingAcquisition", true},
                                       {"tsserver", std::move(tsserver)}};
  }
  (void)s.request("initialize", std::move(params));
  (void)s.notify("initialized", Json::object());
  for (const auto& file : files) {
    (void)s.notify(
        "textDocument/didOpen",
        {{"textDocument",
          {{"languageId", "typescript"}, {"text", file.text}, {"uri", file.uri}, {"version", 1}}}});
  }
  auto symbols = s.request("workspace/symbol", {{"query", symbol}});
  if (!symbols.ok() || !symbols->is_array() || symbols->empty()) return fail("no workspace symbol");
  const Json& best = symbols->back();
  auto refs =
      s.request("textDocument/references", {{"context", {{"includeDeclaration", true}}},
                                            {"position", best["location"]["range"]["start"]},
                                            {"textDocument", {{"uri", best["location"]["uri"]}}}});
  return refs.ok() && refs->is_array() ? refs->size() : size_t{0};
}

}  // namespace kivo::bench
