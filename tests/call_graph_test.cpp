// The call graph: scoring and choice of the workspace symbol, URIs and paths, the enclosing
// caller, and whole queries against the real language server on a small project.
#include "kivo/call_graph.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "lsp_test_support.hpp"
#include "temp_dir.hpp"

namespace kivo {

void PrintTo(const CallEdge& e, std::ostream* os) {
  *os << "{" << e.caller << ", " << e.callee << ", " << e.file << ", " << e.line << "}";
}

namespace {

using kivo::testing::FakeLspServer;
using kivo::testing::TempDir;

// A stand-in that answers initialize and then finds no workspace symbol.
constexpr const char* kNoSymbolScript =
    "expect initialize\n"
    R"(reply {"id":$ID,"result":{}})"
    "\n"
    "expect workspace/symbol\n"
    R"(reply {"id":$ID,"result":[]})";

std::string canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  ::free(resolved);
  return out;
}

TEST(ScoreWorkspaceCandidate, ExactPrefixContainsLessTheLengthDifference) {
  struct Case {
    const char* name;
    const char* query;
    std::optional<int32_t> score;
  };
  const std::vector<Case> cases = {
      {"load", "load", 20000},       {"loadAll", "load", 10000 - 3}, {"unload", "load", 1000 - 2},
      {"preload", "load", 1000 - 3}, {"load", "LOAD", 20000},        {"LoadAll", "lOaD", 10000 - 3},
      {"ΣΑΣ", "σας", 20000},         {"save", "load", std::nullopt}, {"lo", "load", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(score_workspace_candidate(c.name, c.query), c.score) << c.name << " / " << c.query;
  }
  // Far longer names fall to 0 or below, which the query drops.
  EXPECT_EQ(score_workspace_candidate("x" + std::string(999, 'y') + "load", "load"), 0);
  EXPECT_EQ(score_workspace_candidate("load" + std::string(10000, 'y'), "load"), 0);
  EXPECT_LT(*score_workspace_candidate("load" + std::string(20000, 'y'), "load"), 0);
}

TEST(PickBestCandidate, ScoreThenShorterNameThenLater) {
  const auto pick = [](std::vector<WorkspaceCandidate> cs) { return pick_best_candidate(cs).uri; };
  EXPECT_EQ(
      pick({{"loadAll", "a", 0, 0, 9997}, {"load", "b", 0, 0, 20000}, {"unload", "c", 0, 0, 998}}),
      "b");
  EXPECT_EQ(pick({{"load", "first", 0, 0, 20000}, {"load", "second", 0, 0, 20000}}), "second");
  EXPECT_EQ(pick({{"ab", "short", 0, 0, 50}, {"abc", "long", 0, 0, 50}}), "short");
}

TEST(FileUriToPath, DecodesEscapesAndKeepsSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///work/app/src/my%20file.ts", "/work/app/src/my file.ts"},
      {"file:///w/caf%C3%A9.ts", "/w/café.ts"},
      {"file:///w/%zz%4", "/w/%zz%4"},
      {"file:///w/a%2", "/w/a%2"},
      {"file:///w/%2f%2F", "/w///"},
      {"file:///C:/work/app.ts", "/C:/work/app.ts"},
      {"  file:///w/x.ts\t", "/w/x.ts"},
      {"file://file:///w", "file:///w"},
      {"/no/scheme.ts", "/no/scheme.ts"},
      {"file:///w/%FF.ts", "/w/\xFF.ts"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(file_uri_to_path(uri), path) << uri;
}

TEST(PathToRootUri, CanonicalWhenItExistsElseAsGiven) {
  TempDir dir;
  dir.mkdir("real/app");
  std::filesystem::create_symlink(dir.sub("real"), dir.sub("link"));
  const std::string expected = "file://" + canonical(dir.sub("real/app"));
  EXPECT_EQ(path_to_root_uri(dir.sub("link/app/")), expected);
  EXPECT_EQ(path_to_root_uri(dir.sub("link/./app")), expected);
  EXPECT_EQ(path_to_root_uri("no/such dir"), "file:///no/such dir");
  EXPECT_EQ(path_to_root_uri("/no/such"), "file:///no/such");
  // A backslash is a name byte, not a separator: turning it into "/" would name another folder.
  const std::string odd = canonical(dir.mkdir("a\\b"));
  EXPECT_EQ(path_to_root_uri(odd), "file://" + odd);
  EXPECT_EQ(path_to_root_uri("/no/such\\dir"), "file:///no/such\\dir");
}

TEST(FindEnclosingCaller, NearestHeadAtOrAboveTheLine) {
  TempDir dir;
  const std::string path =
      dir.write("x.ts",
                "import { load } from './a';\n"                 // 0
                "load();\n"                                     // 1
                "export async function outer(a: number) {\n"    // 2
                "  if (ready) {\n"                              // 3
                "    load();\n"                                 // 4
                "  }\n"                                         // 5
                "}\n"                                           // 6
                "export const arrow = async (x) => load(x);\n"  // 7
                "let plain = () => {\r\n"                       // 8
                "  for (const x of y) { load(); }\r\n"          // 9
                "  while (ok) { load(); }\r\n"                  // 10
                "  switch (k) { case 1: load(); }\r\n"          // 11
                "};\n"                                          // 12
                "class K {\n"                                   // 13
                "  private async fetch(y: string) {\n"          // 14
                "    try { load(); } catch (e) { load(); }\n"   // 15
                "  }\n"                                         // 16
                "  render() { return load(); }\n"               // 17
                "}\n"                                           // 18
                "\u3000function wide() {\n"      // 19: ideographic space is white space
                "\u00a0 var v = (a, b) => 1;\n"  // 20
                "const notArrow = load(1);\n");  // 21
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "<module>"}, {1, "<module>"}, {2, "outer"},  {4, "outer"},  {6, "outer"},  {7, "arrow"},
      {8, "plain"},    {9, "plain"},    {10, "plain"}, {11, "plain"}, {13, "plain"}, {14, "fetch"},
      {15, "fetch"},   {17, "render"},  {19, "wide"},  {20, "v"},     {21, "v"},     {500, "v"},
  };
  for (const auto& [line, caller] : cases) {
    EXPECT_EQ(find_enclosing_caller(path, line), caller) << "line " << line;
  }
}

TEST(FindEnclosingCaller, UnreadableOrNotUtf8IsModule) {
  TempDir dir;
  const std::string bad = dir.write("bad.ts", "function f() {\n\xff\n");
  EXPECT_EQ(find_enclosing_caller(bad, 1), "<module>");
  EXPECT_EQ(find_enclosing_caller(dir.sub("missing.ts"), 0), "<module>");
  EXPECT_EQ(find_enclosing_caller(dir.path(), 0), "<module>");
  // Named by the server, never opened for reading: neither blocks nor runs for ever.
  ASSERT_EQ(::mkfifo(dir.sub("pipe.ts").c_str(), 0644), 0);
  EXPECT_EQ(find_enclosing_caller(dir.sub("pipe.ts"), 0), "<module>");
  EXPECT_EQ(find_enclosing_caller("/dev/zero", 0), "<module>");
  // A decoded "%00" names no file, not the one spelled before it.
  const std::string good = dir.write("good.ts", "function g() {\n  load();\n");
  EXPECT_EQ(find_enclosing_caller(good, 1), "g");
  EXPECT_EQ(find_enclosing_caller(file_uri_to_path("file://" + good + "%00.bak"), 1), "<module>");
}

TEST(ScriptFiles, ExtensionsAndLanguageIds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.ts", "typescript"},
      {"a.tsx", "typescriptreact"},
      {"a.js", "javascript"},
      {"a.jsx", "javascriptreact"},
      {"a.d.ts", "typescript"},
      {"a.TS", ""},
      {"a.mjs", ""},
      {".ts", ""},
      {"ts", ""},
      {"a.ts.bak", ""},
  };
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(script_language_id(name), id) << name;
    EXPECT_EQ(has_script_extension(name), !id.empty()) << name;
  }
}

TEST(LspCallGraph, NoScriptFileStartsNoServer) {
  FakeLspServer fake("");
  TempDir root;
  root.write("App.TS", "function a() {}\n");
  root.write("src/Main.java", "class Main {}\n");
  root.mkdir("dir.ts");
  for (uint64_t depth : {0, 1, 2, 7}) {
    auto graph = lsp_call_graph(root.path(), "load", depth);
    ASSERT_TRUE(graph.ok()) << graph.error().display();
    EXPECT_EQ(graph->symbol, "load");
    EXPECT_EQ(graph->depth, depth);
    EXPECT_EQ(graph->provider, "ts.lsp.calls.v1");
    EXPECT_TRUE(graph->calls.empty());
    EXPECT_EQ(graph->truncated, depth >= 2);
  }
  EXPECT_EQ(fake.starts(), 0u);
}

TEST(LspCallGraph, MissingServerIsUnavailable) {
  TempDir empty_bin;
  ::setenv("PATH", empty_bin.path().c_str(), 1);
  TempDir root;
  root.write("a.js", "load();\n");
  auto graph = lsp_call_graph(root.path(), "load", 1);
  ASSERT_FALSE(graph.ok());
  EXPECT_EQ(graph.error().display(),
            "LSP_UNAVAILABLE: failed to spawn typescript-language-server (install with npm i -g "
            "typescript-language-server typescript): No such file or directory (os error 2)");
}

TEST(LspCallGraph, AnswersAreReadLenientlyAndTheServerIsAlwaysEnded) {
  TempDir root;
  root.write("a.ts", "export function load() {}\n");
  const std::string init =
      "expect initialize\n"
      R"(reply {"id":$ID,"result":{}})"
      "\n";
  struct Case {
    const char* name;
    std::string symbols;     // the workspace/symbol result
    std::string references;  // the references result, when asked
    std::string expect_symbol;
    size_t expect_calls;
  };
  const std::string uri = "file://" + canonical(root.path()) + "/a.ts";
  const std::string good = R"([{"name":"load","location":{"uri":")" + uri +
                           R"(","range":{"start":{"line":0,"character":16}}}}])";
  const std::vector<Case> cases = {
      {"null", "null", "", "LoAd", 0},
      {"object", "{}", "", "LoAd", 0},
      {"no name or uri",
       R"([{"location":{"uri":"file:///x"}},{"name":"load"},{"name":"load","location":{}}])", "",
       "LoAd", 0},
      {"no score", R"([{"name":"save","location":{"uri":"file:///x"}}])", "", "LoAd", 0},
      {"references not an array", good, "{}", "load", 0},
      {"references without uri or line", good,
       R"([{"range":{"start":{"line":0}}},{"uri":")" + uri + R"("},{"uri":")" + uri +
           R"(","range":{"start":{"line":0}}}])",
       "load", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = init +
                         "expect workspace/symbol\n"
                         R"(reply {"id":$ID,"result":)" +
                         c.symbols + "}\n";
    if (!c.references.empty())
      script +=
          "expect textDocument/references\n"
          R"(reply {"id":$ID,"result":)" +
          c.references + "}\n";
    FakeLspServer fake(script);
    auto graph = lsp_call_graph(canonical(root.path()), "LoAd", 1);
    ASSERT_TRUE(graph.ok()) << graph.error().display();
    EXPECT_EQ(graph->symbol, c.expect_symbol);
    EXPECT_EQ(graph->calls.size(), c.expect_calls);
    if (c.expect_calls == 1) {
      EXPECT_EQ(graph->calls[0], (CallEdge{"load", "load", "a.ts", 1}));
    }
    EXPECT_TRUE(kivo::testing::child_processes().empty());
  }
}

TEST(LspCallGraph, ServerErrorsFailTheQuery) {
  TempDir root;
  root.write("a.ts", "export function load() {}\n");
  FakeLspServer fake(
      "expect initialize\n"
      R"(reply {"id":$ID,"error":{"message":"boom"}})");
  auto graph = lsp_call_graph(root.path(), "load", 1);
  ASSERT_FALSE(graph.ok());
  EXPECT_EQ(graph.error().display(), R"(LSP_INTERNAL: {"message":"boom"})");
  fake.set_script("expect initialize\nexit 0");
  graph = lsp_call_graph(root.path(), "load", 1);
  ASSERT_FALSE(graph.ok());
  EXPECT_EQ(graph.error().display(), "LSP_TIMEOUT: unexpected EOF from language server");
  EXPECT_TRUE(kivo::testing::child_processes().empty());
}

TEST(LspCallGraph, OpensTheProjectsScriptsBeforeAskingForSymbols) {
  TempDir root;
  root.write("a.ts", "export function load() {}\n");
  root.write("web/b.tsx", "load();\n");
  root.write("c.js", "load();\n");
  root.write("d.jsx", "load();\n");
  root.write("bad.ts", "\xff\n");
  root.write("App.TS", "load();\n");
  root.write("notes.json", "{}");
  FakeLspServer fake(kNoSymbolScript);
  auto graph = lsp_call_graph(root.path(), "load", 1);
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  std::vector<std::string> methods;
  std::map<std::string, std::pair<std::string, std::string>> opened;  // uri -> id, text
  for (const auto& line : fake.log()) {
    if (line.rfind("start ", 0) == 0) continue;
    const Json message = Json::parse(line);
    methods.push_back(message["method"]);
    if (message["method"] == "textDocument/didOpen") {
      const Json& doc = message["params"]["textDocument"];
      EXPECT_EQ(doc["version"], 1);
      opened[doc["uri"]] = {doc["languageId"], doc["text"]};
    }
  }
  ASSERT_GE(methods.size(), 3u);
  EXPECT_EQ(methods.front(), "initialize");
  EXPECT_EQ(methods[1], "initialized");
  EXPECT_EQ(methods.back(), "workspace/symbol");
  const std::string base = "file://" + canonical(root.path()) + "/";
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {base + "a.ts", {"typescript", "export function load() {}\n"}},
      {base + "web/b.tsx", {"typescriptreact", "load();\n"}},
      {base + "c.js", {"javascript", "load();\n"}},
      {base + "d.jsx", {"javascriptreact", "load();\n"}},
  };
  EXPECT_EQ(opened, expected);
  EXPECT_EQ(methods.size(), 3u + expected.size());
}

TEST(LspCallGraph, InitializeCarriesTheRootAndFolderName) {
  TempDir dir;
  const std::string root = canonical(dir.mkdir("my app"));
  dir.write("my app/a.ts", "x\n");
  FakeLspServer fake(kNoSymbolScript);
  ASSERT_TRUE(lsp_call_graph(root + "/", "q", 1).ok());
  const auto log = fake.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "start " + root + " --stdio");
  const std::string uri = "file://" + root;
  const Json expected = {
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "initialize"},
      {"params",
       {{"capabilities", Json::object()},
        // The stand-in came with no TypeScript, so no path is named.
        {"initializationOptions",
         {{"disableAutomaticTypingAcquisition", true}, {"tsserver", {{"useSyntaxServer", "never"}}}}},
        {"processId", static_cast<uint64_t>(::getpid())},
        {"rootUri", uri},
        {"workspaceFolders", Json::array({{{"name", "my app"}, {"uri", uri}}})}}}};
  EXPECT_EQ(Json::parse(log[1]), expected);
  EXPECT_EQ(log[1], to_json_text(expected));
}

TEST(LspCallGraph, SymbolAndReferencesRequestsAreExact) {
  TempDir dir;
  const std::string root = canonical(dir.path());
  dir.write("a.ts", "export function load() {}\n");
  const std::string uri = "file://" + root + "/a.ts";
  FakeLspServer fake(
      "expect initialize\n"
      R"(reply {"id":$ID,"result":{}})"
      "\n"
      "expect workspace/symbol\n"
      R"(reply {"id":$ID,"result":[{"name":"load","location":{"uri":")" +
      uri +
      R"(","range":{"start":{"line":0,"character":16}}}},)"
      R"({"name":"loadAll","location":{"uri":"file:///x","range":{"start":{"line":9,"character":1}}}}]})"
      "\n"
      "expect textDocument/references\n"
      R"(reply {"id":$ID,"result":[]})");
  auto graph = lsp_call_graph(root, "load", 1);
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  EXPECT_EQ(graph->symbol, "load");
  EXPECT_TRUE(graph->calls.empty());
  std::vector<std::string> sent;
  for (const auto& line : fake.log()) {
    if (line.find("\"method\":\"workspace/symbol\"") != std::string::npos ||
        line.find("\"method\":\"textDocument/references\"") != std::string::npos)
      sent.push_back(line);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            R"({"id":2,"jsonrpc":"2.0","method":"workspace/symbol","params":{"query":"load"}})");
  EXPECT_EQ(sent[1],
            R"({"id":3,"jsonrpc":"2.0","method":"textDocument/references","params":)"
            R"({"context":{"includeDeclaration":true},"position":{"character":16,"line":0},)"
            R"("textDocument":{"uri":")" +
                uri + R"("}}})");
}

// The real server, installed by scripts/setup.sh, on a project of a few files.
class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        std::filesystem::exists(std::string(KIVO_LSP_BIN_DIR) + "/typescript-language-server"))
        << "run scripts/setup.sh to install the language server";
    kivo::testing::prepend_path(KIVO_LSP_BIN_DIR);
    root_ = canonical(dir_.path());
    dir_.write("src/a.ts",
               "export function load(path: string): number {\n"
               "  return path.length;\n"
               "}\n");
    dir_.write("src/b.ts",
               "import { load } from \"./a\";\n"
               "export const run = (x: string) => {\n"
               "  return load(x);\n"
               "};\n"
               "load(\"top\");\n");
    dir_.write("src/c.ts",
               "import { load } from \"./a\";\n"
               "export class Loader {\n"
               "  public fetch(y: string) {\n"
               "    if (y) {\n"
               "      return load(y);\n"
               "    }\n"
               "    return 0;\n"
               "  }\n"
               "}\n");
    dir_.write("src/lib/d.ts",
               "import { load } from \"../a\";\n"
               "import { run } from \"../b\";\n"
               "import { Loader } from \"../c\";\n"
               "export async function boot() {\n"
               "  await Promise.resolve();\n"
               "  return load(\"b\") + load(\"c\") + run(\"d\") + new Loader().fetch(\"e\");\n"
               "}\n");
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(RealServer, CallersAcrossFilesFromFunctionsArrowsAndMethods) {
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "with tsconfig.json" : "without a project file");
    if (configured) dir_.write("tsconfig.json", R"({"compilerOptions":{"strict":true}})");
    auto graph = lsp_call_graph(root_, "LOAD", 2);
    ASSERT_TRUE(graph.ok()) << graph.error().display();
    EXPECT_EQ(graph->symbol, "load");  // the server's spelling
    EXPECT_EQ(graph->depth, 2u);
    EXPECT_TRUE(graph->truncated);
    const std::vector<CallEdge> expected = {
        {"<module>", "load", "src/b.ts", 1},
        {"<module>", "load", "src/c.ts", 1},
        {"<module>", "load", "src/lib/d.ts", 1},
        {"boot", "load", "src/lib/d.ts", 6},
        {"fetch", "load", "src/c.ts", 5},
        {"load", "load", "src/a.ts", 1},
        // No scope tracking: the call after the arrow's body still falls to its head.
        {"run", "load", "src/b.ts", 3},
        {"run", "load", "src/b.ts", 5},
    };
    EXPECT_EQ(graph->calls, expected);
    EXPECT_TRUE(kivo::testing::child_processes().empty());
  }
}

TEST_F(RealServer, MethodAndArrowTargetsAndARelativeRoot) {
  auto fetch = lsp_call_graph(root_, "fetch", 1);
  ASSERT_TRUE(fetch.ok()) << fetch.error().display();
  EXPECT_FALSE(fetch->truncated);
  const std::vector<CallEdge> fetch_expected = {{"boot", "fetch", "src/lib/d.ts", 6},
                                                {"fetch", "fetch", "src/c.ts", 3}};
  EXPECT_EQ(fetch->calls, fetch_expected);

  // A root given relative to the working directory is no leading part of the server's
  // absolute paths, which then stand whole.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  auto run = lsp_call_graph("src", "run", 0);
  ASSERT_TRUE(run.ok()) << run.error().display();
  const std::vector<CallEdge> run_expected = {
      {"<module>", "run", root_ + "/src/lib/d.ts", 2},
      {"boot", "run", root_ + "/src/lib/d.ts", 6},
      {"run", "run", root_ + "/src/b.ts", 2},
  };
  EXPECT_EQ(run->calls, run_expected);
}

TEST_F(RealServer, FileNamesThatLookLikeUriEscapesKeepTheirNames) {
  dir_.write("src/p%41 é.ts",
             "import { load } from \"./a\";\n"
             "export function pct() {\n"
             "  return load(\"p\");\n"
             "}\n");
  dir_.write("src/q?#1.ts",
             "import { load } from \"./a\";\n"
             "export function odd() {\n"
             "  return load(\"q\");\n"
             "}\n");
  auto graph = lsp_call_graph(root_, "load", 1);
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  std::vector<CallEdge> in_odd_files;
  for (const auto& edge : graph->calls) {
    if (edge.file.rfind("src/p", 0) == 0 || edge.file.rfind("src/q", 0) == 0)
      in_odd_files.push_back(edge);
  }
  const std::vector<CallEdge> expected = {
      {"<module>", "load", "src/p%41 é.ts", 1},
      {"<module>", "load", "src/q?#1.ts", 1},
      {"odd", "load", "src/q?#1.ts", 3},
      {"pct", "load", "src/p%41 é.ts", 3},
  };
  EXPECT_EQ(in_odd_files, expected);
}

TEST_F(RealServer, UnknownSymbolGivesTheEmptyGraphWithTheQuery) {
  auto graph = lsp_call_graph(root_, "nothingLikeThis", 1);
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  EXPECT_EQ(graph->symbol, "nothingLikeThis");
  EXPECT_TRUE(graph->calls.empty());
}

}  // namespace
}  // namespace kivo
