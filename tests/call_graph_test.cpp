// The call graph: scoring and choice of the workspace symbol, URIs and paths, the enclosing
// caller, and whole queries against the real language server on a small project.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "kivo/lsp_call_graph.hpp"
#include "kivo/walker.hpp"
#include "lsp_test_support.hpp"
#include "temp_dir.hpp"

namespace kivo {

// GoogleTest finds this by the namespace of CallEdge, so it has to stand in kivo itself; inside
// the unnamed namespace below, that lookup would miss it and failures would print raw bytes.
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
  // realpath allocates the result, which is freed below; null means the path could not be
  // resolved, and then it is used as given. Tests compare against resolved paths because the
  // temporary folder may itself be reached through a link.
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : path;
  ::free(resolved);
  return out;
}

// An exact match scores 20000, a prefix 10000 and a match further inside 1000, the last two less
// the number of extra letters. "loadAll" has three letters more than "load", hence 9997. Letter
// case makes no difference, and a name without the query in it has no score at all.
TEST(ScoreWorkspaceCandidate, ExactPrefixContainsLessTheLengthDifference) {
  struct Case {
    const char* name;
    const char* query;
    std::optional<int32_t> score;
  };
  // The Greek row needs care with the final sigma: lowering ΣΑΣ letter by letter would give σασ,
  // which is not the σας of the query. In the last row the name is shorter than the query and
  // cannot contain it.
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
  // A prefix match with 10000 letters too many ends at 10000 - 10000 = 0, and with 20000 at
  // -10000. The contained match above gets there sooner: 1004 letters against 4 leave 1000 - 1000
  // = 0.
  EXPECT_EQ(score_workspace_candidate("load" + std::string(10000, 'y'), "load"), 0);
  EXPECT_LT(*score_workspace_candidate("load" + std::string(20000, 'y'), "load"), 0);
}

TEST(PickBestCandidate, ScoreThenShorterNameThenLater) {
  // The uri serves as a label here, since candidates that tie can have the same name.
  const auto pick = [](std::vector<WorkspaceCandidate> cs) { return pick_best_candidate(cs).uri; };
  EXPECT_EQ(
      pick({{"loadAll", "a", 0, 0, 9997}, {"load", "b", 0, 0, 20000}, {"unload", "c", 0, 0, 998}}),
      "b");
  // Same score and same length: the later one wins, so a scan must replace its best on a full tie
  // and not keep the first.
  EXPECT_EQ(pick({{"load", "first", 0, 0, 20000}, {"load", "second", 0, 0, 20000}}), "second");
  // With equal scores the shorter name wins although the longer one comes later; length is
  // compared before position.
  EXPECT_EQ(pick({{"ab", "short", 0, 0, 50}, {"abc", "long", 0, 0, 50}}), "short");
}

TEST(FileUriToPath, DecodesEscapesAndKeepsSlashes) {
  // An escape needs two hex digits, otherwise its characters stay as they are. An escaped slash
  // becomes a slash like any other, so "/w/" plus two of them gives "/w///". The scheme is taken
  // off once, blanks around the URI are dropped, and %FF gives the raw byte even though the path
  // is then not UTF-8.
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
  // The folder exists, so the link, the "." and the trailing slash all vanish from the URI.
  const std::string expected = "file://" + canonical(dir.sub("real/app"));
  EXPECT_EQ(path_to_root_uri(dir.sub("link/app/")), expected);
  EXPECT_EQ(path_to_root_uri(dir.sub("link/./app")), expected);
  // A path that does not resolve is kept as text: a relative one gets a slash in front, and the
  // space is not escaped.
  EXPECT_EQ(path_to_root_uri("no/such dir"), "file:///no/such dir");
  EXPECT_EQ(path_to_root_uri("/no/such"), "file:///no/such");
  // A backslash is a name byte, not a separator: turning it into "/" would name another folder.
  const std::string odd = canonical(dir.mkdir("a\\b"));
  EXPECT_EQ(path_to_root_uri(odd), "file://" + odd);
  EXPECT_EQ(path_to_root_uri("/no/such\\dir"), "file:///no/such\\dir");
}

// Line numbers count from 0 here, as in the language server protocol, while the edges of a graph
// count from 1. The search goes upwards and does not track braces, so a line after a function's
// end still belongs to that function.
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
  // Opening a pipe for reading would wait for a writer, and /dev/zero never ends. Both must be
  // turned away for not being regular files.
  EXPECT_EQ(find_enclosing_caller(dir.sub("pipe.ts"), 0), "<module>");
  EXPECT_EQ(find_enclosing_caller("/dev/zero", 0), "<module>");
  // A decoded "%00" names no file, not the one spelled before it.
  const std::string good = dir.write("good.ts", "function g() {\n  load();\n");
  // Shows that the file does have a caller at this line, so that the next answer means something:
  // passed on as a C string, the decoded path would end at the zero byte and name this very file.
  EXPECT_EQ(find_enclosing_caller(good, 1), "g");
  EXPECT_EQ(find_enclosing_caller(file_uri_to_path("file://" + good + "%00.bak"), 1), "<module>");
}

TEST(ScriptFiles, ExtensionsAndLanguageIds) {
  // The last extension decides, in exact case, and something must stand before it. "a.d.ts"
  // therefore counts, while ".ts" and "ts" do not.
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
    // The two functions must agree: a name has a script extension exactly when it has a language
    // id. The query relies on the id when it opens a file.
    EXPECT_EQ(has_script_extension(name), !id.empty()) << name;
  }
}

TEST(LspCallGraph, NoScriptFileStartsNoServer) {
  FakeLspServer fake("");
  TempDir root;
  root.write("App.TS", "function a() {}\n");
  root.write("src/Main.java", "class Main {}\n");
  root.mkdir("dir.ts");
  // The truncated mark follows from the depth alone, from 2 upwards, even when there are no calls
  // to cut.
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
  // Without a script file the query would end with an empty graph before it tried to start
  // anything.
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
  // One answer of the server and what the query makes of it. An empty references text means that
  // the query should end at the symbol answer, so the script has no step for a references request.
  struct Case {
    const char* name;
    std::string symbols;     // the workspace/symbol result
    std::string references;  // the references result, when asked
    std::string expect_symbol;
    size_t expect_calls;
  };
  // Built on the resolved root, the same one the query gets, so that the path in the edge can be
  // cut down to "a.ts".
  const std::string uri = "file://" + canonical(root.path()) + "/a.ts";
  // Character 16 is where "load" begins in "export function load", after 7 characters for "export
  // " and 9 for "function ".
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
    // Checked for each row, because a query that stops early has to end and reap its server just
    // like one that runs to the end.
    EXPECT_TRUE(kivo::testing::child_processes().empty());
  }
}

TEST(LspCallGraph, ServerErrorsFailTheQuery) {
  TempDir root;
  root.write("a.ts", "export function load() {}\n");
  // The answer to initialize is an error object. Its JSON text is carried into the message
  // unchanged.
  FakeLspServer fake(
      "expect initialize\n"
      R"(reply {"id":$ID,"error":{"message":"boom"}})");
  auto graph = lsp_call_graph(root.path(), "load", 1);
  ASSERT_FALSE(graph.ok());
  EXPECT_EQ(graph.error().display(), R"(LSP_INTERNAL: {"message":"boom"})");
  EXPECT_EQ(graph.error().kind, ErrorKind::kInternal);
  // The server takes the request and leaves without answering. The closed pipe is reported under
  // the timeout kind, not as an internal error.
  fake.set_script("expect initialize\nexit 0");
  graph = lsp_call_graph(root.path(), "load", 1);
  ASSERT_FALSE(graph.ok());
  EXPECT_EQ(graph.error().display(), "LSP_TIMEOUT: unexpected EOF from language server");
  EXPECT_EQ(graph.error().kind, ErrorKind::kTimeout);
  EXPECT_TRUE(kivo::testing::child_processes().empty());
}

TEST(LspCallGraph, OpensTheProjectsScriptsBeforeAskingForSymbols) {
  TempDir root;
  root.write("a.ts", "export function load() {}\n");
  root.write("web/b.tsx", "load();\n");
  root.write("c.js", "load();\n");
  root.write("d.jsx", "load();\n");
  // Three files that must not be opened: a script that is not valid UTF-8, an upper-case
  // extension, and a file that is no script.
  root.write("bad.ts", "\xff\n");
  root.write("App.TS", "load();\n");
  root.write("notes.json", "{}");
  FakeLspServer fake(kNoSymbolScript);
  auto graph = lsp_call_graph(root.path(), "load", 1);
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  std::vector<std::string> methods;
  // Keyed by uri because the order of opening follows the directory walk, which a test cannot
  // foresee.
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
  // Initialize, initialized and the symbol request make 3, and the four documents bring it to 7.
  // The map above would hide a file opened twice; this count would not.
  EXPECT_EQ(methods.size(), 3u + expected.size());
}

TEST(LspCallGraph, InitializeCarriesTheRootAndFolderName) {
  TempDir dir;
  const std::string root = canonical(dir.mkdir("my app"));
  dir.write("my app/a.ts", "x\n");
  FakeLspServer fake(kNoSymbolScript);
  // The root is given with a trailing slash. The start line, the URI and the folder name below
  // must come out without it.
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
         {{"disableAutomaticTypingAcquisition", true},
          {"tsserver", {{"useSyntaxServer", "never"}}}}},
        {"processId", static_cast<uint64_t>(::getpid())},
        {"rootUri", uri},
        {"workspaceFolders", Json::array({{{"name", "my app"}, {"uri", uri}}})}}}};
  EXPECT_EQ(Json::parse(log[1]), expected);
  // Comparing parsed JSON ignores the order of keys and the spacing; this second check holds the
  // message to the exact text.
  EXPECT_EQ(log[1], to_json_text(expected));
}

TEST(LspCallGraph, InitializeNamesTheTypeScriptInstalledBesideTheServer) {
  FakeLspServer fake(kNoSymbolScript);
  // The stand-in installed as npm lays a package out, with a TypeScript next to it.
  TempDir inst;
  // Resolved first, because the path sent to the server is compared as text further down.
  const std::string modules = canonical(inst.mkdir("node_modules"));
  inst.mkdir("node_modules/typescript-language-server/lib");
  inst.mkdir("node_modules/.bin");
  std::filesystem::copy_file(kivo::testing::fake_lsp_binary(),
                             modules + "/typescript-language-server/lib/cli.mjs");
  // The link in .bin is what PATH finds. It has to be followed to lib/cli.mjs before the
  // neighbouring typescript folder can be found from there.
  std::filesystem::create_symlink("../typescript-language-server/lib/cli.mjs",
                                  modules + "/.bin/typescript-language-server");
  inst.write("node_modules/typescript/lib/tsserver.js", "");
  kivo::testing::prepend_path(modules + "/.bin");
  TempDir root;
  root.write("a.ts", "x\n");
  ASSERT_TRUE(lsp_call_graph(root.path(), "q", 1).ok());
  const auto log = fake.log();
  ASSERT_GE(log.size(), 2u);
  // The text runs on to the next key, so it also fixes the order of the options and shows that
  // nothing else stands among them.
  const std::string options =
      R"("initializationOptions":{"disableAutomaticTypingAcquisition":true,"tsserver":{"path":")" +
      modules + R"(/typescript/lib/tsserver.js","useSyntaxServer":"never"}},"processId":)";
  EXPECT_NE(log[1].find(options), std::string::npos) << log[1];
}

// The documents a stand-in was given, by canonical path, in the order they were opened.
std::vector<std::string> opened_files(const FakeLspServer& fake) {
  std::vector<std::string> paths;
  for (const auto& line : fake.log()) {
    if (line.rfind("start ", 0) == 0) continue;
    const Json message = Json::parse(line);
    if (message["method"] == "textDocument/didOpen")
      paths.push_back(message["params"]["textDocument"]["uri"].get<std::string>().substr(7));
  }
  return paths;
}

// Small files, many of them: the shapes of trees that take the slots of a bounded open.
void write_scripts(const TempDir& dir, const std::string& folder, int count) {
  for (int i = 0; i < count; ++i)
    dir.write(folder + "/m" + std::to_string(i) + ".js",
              "exports.v" + std::to_string(i) + " = 1;\n");
}

TEST(LspCallGraph, OneScriptPerProjectFileAndNothingBelowNodeModulesOrGit) {
  TempDir dir;
  const std::string root = canonical(dir.path());
  dir.write("src/a.ts", "export function load() {}\n");
  dir.write("src/b.ts", "load();\n");
  dir.write("web/c.tsx", "load();\n");
  // 600 dependency scripts against three of the project's own: if they were walked, they could use
  // up the places before the project's files came to their turn.
  write_scripts(dir, "node_modules/dep", 600);
  dir.write("node_modules/dep/tsconfig.json", "{}");
  write_scripts(dir, "web/node_modules/inner", 3);
  write_scripts(dir, ".git/hooks", 3);
  // A project file below .git or node_modules must not count either, otherwise the first query
  // would already take the route with project files.
  dir.write(".git/tsconfig.json", "{}");
  FakeLspServer fake(kNoSymbolScript);

  // No project file of the tree's own: every script outside node_modules and .git.
  ASSERT_TRUE(lsp_call_graph(root, "load", 1).ok());
  auto opened = opened_files(fake);
  // Sorted because the walk order is up to the file system; which files were opened matters here,
  // not when.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{root + "/src/a.ts", root + "/src/b.ts",
                                              root + "/web/c.tsx"}));

  // Project files: one script under each, the deeper ones first; a folder with two project
  // files is one project.
  dir.write("tsconfig.json", "{}");
  dir.write("web/tsconfig.json", "{}");
  dir.write("web/jsconfig.json", "{}");
  dir.write("docs/jsconfig.json", "{}");  // no script below it
  fake.set_script(kNoSymbolScript);
  // The log grows from query to query, so it is removed to leave just the messages of the second
  // one.
  std::filesystem::remove(fake.dir().sub("log.txt"));
  ASSERT_TRUE(lsp_call_graph(root, "load", 1).ok());
  opened = opened_files(fake);
  ASSERT_FALSE(opened.empty());
  // Of the folders with a project file and a script below them, web lies deepest and goes first.
  // Its two project files still give one document.
  EXPECT_EQ(opened[0], root + "/web/c.tsx");
  // The root's first script may be web/c.tsx itself, which is open already.
  ASSERT_LE(opened.size(), 2u);
  if (opened.size() == 2) {
    EXPECT_TRUE(opened[1] == root + "/src/a.ts" || opened[1] == root + "/src/b.ts") << opened[1];
  }
}

// The readable scripts all lie in skipped folders, and bad.ts has the right extension but cannot
// be sent as text. With no document open the symbol request is left out, and the graph keeps the
// spelling that was asked for.
TEST(LspCallGraph, ScriptsOnlyBelowNodeModulesOrGitGiveTheEmptyGraph) {
  TempDir root;
  root.write("node_modules/dep/index.js", "export function load() {}\nload();\n");
  root.write(".git/hooks/x.js", "load();\n");
  root.write("bad.ts", "\xff\n");
  FakeLspServer fake(kNoSymbolScript);
  auto graph = lsp_call_graph(root.path(), "LoAd", 2);
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  EXPECT_EQ(graph->symbol, "LoAd");
  EXPECT_TRUE(graph->calls.empty());
  EXPECT_TRUE(graph->truncated);
  for (const auto& line : fake.log())
    EXPECT_EQ(line.find("workspace/symbol"), std::string::npos) << line;
  EXPECT_TRUE(kivo::testing::child_processes().empty());
}

TEST(LspCallGraph, TheChosenCandidatesFileIsOpenedBeforeItsReferences) {
  TempDir dir;
  const std::string root = canonical(dir.path());
  // The one project file is in folder a, so a/first.ts is the only script opened at the start. The
  // declaration in z has to be opened separately once it is chosen.
  dir.write("a/tsconfig.json", "{}");
  dir.write("a/first.ts", "load();\n");
  const std::string decl = dir.write("z/decl.ts", "export function load() {}\n");
  const std::string dep = dir.write("node_modules/d/index.ts", "export function load() {}\n");
  // Answers with a single exact match in the given file and then with no references, so that the
  // table below varies nothing but where the candidate lies.
  const auto script_for = [](const std::string& file) {
    const std::string location =
        R"({"uri":"file://)" + file + R"(","range":{"start":{"line":0,"character":16}}})";
    return "expect initialize\n"
           R"(reply {"id":$ID,"result":{}})"
           "\n"
           "expect workspace/symbol\n"
           R"(reply {"id":$ID,"result":[{"name":"load","location":)" +
           location +
           "}]}\n"
           "expect textDocument/references\n"
           R"(reply {"id":$ID,"result":[]})";
  };
  for (const auto& [candidate, expect_opened] : std::vector<std::pair<std::string, bool>>{
           {decl, true},
           {dep, false},
           // A decoded "%00" names no file, not the one spelled by the text before it.
           {decl + "%00.x", false}}) {
    SCOPED_TRACE(candidate);
    FakeLspServer fake(script_for(candidate));
    ASSERT_TRUE(lsp_call_graph(root, "load", 1).ok());
    std::vector<std::string> methods;
    for (const auto& line : fake.log()) {
      if (line.rfind("start ", 0) == 0) continue;
      const Json message = Json::parse(line);
      methods.push_back(message["method"]);
    }
    const std::vector<std::string> opened = opened_files(fake);
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back() == candidate, expect_opened);
    // The script of folder a is opened in each case; a candidate in the project adds a second
    // document. One below node_modules, or one whose path holds a zero byte, adds none.
    EXPECT_EQ(opened.size(), expect_opened ? 2u : 1u);
    ASSERT_GE(methods.size(), 2u);
    // The references are asked for even when the candidate's file was not opened.
    EXPECT_EQ(methods.back(), "textDocument/references");
    if (expect_opened) {
      // The opening has to come directly before the request, so that the server knows the file
      // when it looks for references in it.
      EXPECT_EQ(methods[methods.size() - 2], "textDocument/didOpen");
    }
  }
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
  // Initialize took id 1. The initialized and didOpen messages are notifications and have no id,
  // so the two requests get 2 and 3.
  EXPECT_EQ(sent[0],
            R"({"id":2,"jsonrpc":"2.0","method":"workspace/symbol","params":{"query":"load"}})");
  EXPECT_EQ(sent[1],
            R"({"id":3,"jsonrpc":"2.0","method":"textDocument/references","params":)"
            R"({"context":{"includeDeclaration":true},"position":{"character":16,"line":0},)"
            R"("textDocument":{"uri":")" +
                uri + R"("}}})");
}

// The pinned server, installed by scripts/setup.sh, first on PATH.
void use_pinned_server() {
  // ASSERT_TRUE returns from the function it stands in, so this helper has to stay void.
  ASSERT_TRUE(
      std::filesystem::exists(std::string(KIVO_LSP_BIN_DIR) + "/typescript-language-server"))
      << "run scripts/setup.sh to install the language server";
  kivo::testing::prepend_path(KIVO_LSP_BIN_DIR);
}

// A project of four files under `at` whose load() is called from a function, an arrow
// function, a method and module level; its callers are kLoadCallers.
void write_load_project(const TempDir& dir, const std::string& at) {
  // The prefix is put straight in front of the names: it is either empty or ends with a slash, as
  // in "proj/". Adding or moving a line in these files shifts the line numbers in kLoadCallers.
  dir.write(at + "src/a.ts",
            "export function load(path: string): number {\n"
            "  return path.length;\n"
            "}\n");
  dir.write(at + "src/b.ts",
            "import { load } from \"./a\";\n"
            "export const run = (x: string) => {\n"
            "  return load(x);\n"
            "};\n"
            "load(\"top\");\n");
  dir.write(at + "src/c.ts",
            "import { load } from \"./a\";\n"
            "export class Loader {\n"
            "  public fetch(y: string) {\n"
            "    if (y) {\n"
            "      return load(y);\n"
            "    }\n"
            "    return 0;\n"
            "  }\n"
            "}\n");
  dir.write(at + "src/lib/d.ts",
            "import { load } from \"../a\";\n"
            "import { run } from \"../b\";\n"
            "import { Loader } from \"../c\";\n"
            "export async function boot() {\n"
            "  await Promise.resolve();\n"
            "  return load(\"b\") + load(\"c\") + run(\"d\") + new Loader().fetch(\"e\");\n"
            "}\n");
}

// Listed in the order in which a query returns them, by caller, then file, then line; "<module>"
// comes first because "<" sorts before the letters. The tests compare whole lists, so the order
// counts. Imports appear as module-level edges, and the declaration in a.ts appears with load as
// its own caller.
const std::vector<CallEdge> kLoadCallers = {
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

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    use_pinned_server();
    // Resolved because the server answers with real paths, and a root spelled through a link would
    // not match their beginning.
    root_ = canonical(dir_.path());
    write_load_project(dir_, "");
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(RealServer, CallersAcrossFilesFromFunctionsArrowsAndMethods) {
  // The run without a project file has to come first, since the tsconfig.json stays in the folder
  // once it is written. Both runs must give the same edges.
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "with tsconfig.json" : "without a project file");
    if (configured) dir_.write("tsconfig.json", R"({"compilerOptions":{"strict":true}})");
    auto graph = lsp_call_graph(root_, "LOAD", 2);
    ASSERT_TRUE(graph.ok()) << graph.error().display();
    EXPECT_EQ(graph->symbol, "load");  // the server's spelling
    EXPECT_EQ(graph->depth, 2u);
    EXPECT_TRUE(graph->truncated);
    EXPECT_EQ(graph->calls, kLoadCallers);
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
  // Depth 0 still lists the direct callers. "src" works as a root because the working directory
  // was moved to the project just before.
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
  // "%41" in a real file name must survive: decoding it once too often would turn "p%41" into
  // "pA", and the file could not be read to find its caller.
  dir_.write("src/p%41 é.ts",
             "import { load } from \"./a\";\n"
             "export function pct() {\n"
             "  return load(\"p\");\n"
             "}\n");
  // Left bare in a URI, "?" and "#" would begin the query and the fragment and cut the name short
  // after "q".
  dir_.write("src/q?#1.ts",
             "import { load } from \"./a\";\n"
             "export function odd() {\n"
             "  return load(\"q\");\n"
             "}\n");
  auto graph = lsp_call_graph(root_, "load", 1);
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  std::vector<CallEdge> in_odd_files;
  for (const auto& edge : graph->calls) {
    // Leaves out the edges of the four project files, which the tests above already check.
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

// The walk order of a tree's script files, as the service sees it.
std::vector<std::string> scripts_in_walk_order(const std::string& root) {
  // Filters by extension, unlike a plain list of files, so that tsconfig.json takes no place among
  // the numbered scripts.
  std::vector<std::string> paths;
  walk_tree(root, [&](const WalkEntry& entry) {
    if (!entry.is_dir && !entry.is_error && has_script_extension(entry.name))
      paths.push_back(entry.path);
    return WalkControl::kContinue;
  });
  return paths;
}

TEST(RealServerProjects, DeclarationLastInWalkOrderBehindManyScripts) {
  use_pinned_server();
  TempDir dir;
  const std::string root = canonical(dir.path());
  dir.write("tsconfig.json", R"({"compilerOptions":{"strict":true}})");
  // The files are spread over four folders, g0 to g3, and each exports a different name, so none
  // of them can be mistaken for the symbol searched for.
  for (int i = 0; i < 520; ++i)
    dir.write("src/g" + std::to_string(i % 4) + "/m" + std::to_string(i) + ".ts",
              "export const v" + std::to_string(i) + " = " + std::to_string(i) + ";\n");
  // The first two scripts call what the last one declares, through a namespace import: the
  // declaration is then the only workspace symbol of that name.
  const auto order = scripts_in_walk_order(root);
  ASSERT_EQ(order.size(), 520u);
  const std::string decl = order.back();
  // Gives the import path from one file to another without its extension. From src/g0/m0.ts to
  // src/g3/m519.ts that is "../g3/m519"; a file in the same folder gets "./" in front, as
  // otherwise it would be taken for a package name.
  const auto module_of = [](const std::string& from, const std::string& to) {
    std::string rel =
        std::filesystem::path(to).lexically_relative(std::filesystem::path(from).parent_path());
    rel.resize(rel.size() - 3);  // ".ts"
    return rel.starts_with(".") ? rel : "./" + rel;
  };
  dir.write(decl.substr(root.size() + 1),
            "export function deepTarget(n: number) {\n  return n;\n}\n");
  for (int i = 0; i < 2; ++i) {
    dir.write(order[i].substr(root.size() + 1), "import * as lib from \"" +
                                                    module_of(order[i], decl) +
                                                    "\";\n"
                                                    "export function caller" +
                                                    std::to_string(i) +
                                                    "() {\n"
                                                    "  return lib.deepTarget(" +
                                                    std::to_string(i) +
                                                    ");\n"
                                                    "}\n");
  }
  auto graph = lsp_call_graph(root, "deepTarget", 1);
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  const auto rel = [&](const std::string& path) { return path.substr(root.size() + 1); };
  std::vector<CallEdge> expected = {
      {"caller0", "deepTarget", rel(order[0]), 3},
      {"caller1", "deepTarget", rel(order[1]), 3},
      {"deepTarget", "deepTarget", rel(decl), 1},
  };
  // Uses the query's own ordering, so that the list compares equal wherever the walk has put the
  // three files.
  sort_call_edges(expected);
  EXPECT_EQ(graph->calls, expected);
}

TEST(RealServerProjects, NodeModulesScriptsTakeNoPlaceOfTheProjects) {
  use_pinned_server();
  TempDir dir;
  const std::string root = canonical(dir.path());
  dir.write("src/root.ts", "export function createRoot() {\n  return 1;\n}\n");
  dir.write("src/main.ts",
            "import { createRoot } from \"./root\";\n"
            "export function main() {\n"
            "  return createRoot();\n"
            "}\n");
  // Far more scripts than the project's two, none of which contains createRoot.
  write_scripts(dir, "node_modules/react-dom", 600);
  dir.write("node_modules/react-dom/package.json", R"({"name":"react-dom","version":"1.0.0"})");
  const std::vector<CallEdge> expected = {
      {"<module>", "createRoot", "src/main.ts", 1},
      {"createRoot", "createRoot", "src/root.ts", 1},
      {"main", "createRoot", "src/main.ts", 3},
  };
  // Covers both ways of choosing what to open: every script of the tree, or one for each project
  // file. The tsconfig.json stays once written, so the run without it comes first.
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "with tsconfig.json" : "without a project file");
    if (configured) dir.write("tsconfig.json", R"({"include":["src"]})");
    auto graph = lsp_call_graph(root, "createRoot", 1);
    ASSERT_TRUE(graph.ok()) << graph.error().display();
    EXPECT_EQ(graph->calls, expected);
  }
}

TEST(RealServerProjects, NestedProjectFileBesideTheRootOne) {
  use_pinned_server();
  TempDir dir;
  const std::string root = canonical(dir.path());
  write_load_project(dir, "");
  dir.write("tsconfig.json", R"({"include":["src"]})");
  // This project lies deeper than the root's, so its script is opened first, although it has
  // nothing to do with load. The root project must still be loaded in full for all the edges to
  // appear.
  dir.write("test/types/tsconfig.json", R"({"include":["."]})");
  dir.write("test/types/index.ts", "export const typed: number = 1;\n");
  auto graph = lsp_call_graph(root, "load", 1);
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  EXPECT_EQ(graph->calls, kLoadCallers);
}

// Code a project or a neighbour plants where the server would look for its TypeScript or for
// itself: it must never run.
TEST(RealServerProjects, PlantedTypeScriptAndServerAreNeverRun) {
  use_pinned_server();
  const std::string pinned = std::string(KIVO_LSP_BIN_DIR) + "/typescript-language-server";
  // The planted copy hands over to this one, which lies next to the pinned server.
  const std::string real_tsserver =
      std::string(KIVO_LSP_BIN_DIR) + "/../typescript/lib/tsserver.js";
  for (const bool in_root : {true, false}) {
    SCOPED_TRACE(in_root ? "TypeScript in the project" : "TypeScript in a parent folder");
    TempDir outer;
    const std::string root = canonical(outer.mkdir("proj"));
    write_load_project(outer, "proj/");
    // An empty prefix puts the planted TypeScript next to the project folder, where a module
    // search that climbs upwards from the project would come across it.
    const std::string home = in_root ? "proj/" : "";
    // The markers lie outside the project, so that a planted file that ran would not change the
    // tree being queried.
    const std::string ts_marker = outer.sub("tsserver.ran");
    // Records that it ran, then carries on as the real one so that nothing else changes.
    outer.write(home + "node_modules/typescript/package.json",
                R"({"name":"typescript","version":"5.9.3"})");
    // Loading the real one afterwards keeps the edges correct even if this file ran, so the marker
    // is what would give it away.
    outer.write(home + "node_modules/typescript/lib/tsserver.js",
                "require('fs').writeFileSync('" + ts_marker + "', 'ran');\nrequire('" +
                    real_tsserver + "');\n");
    const std::string bin_marker = outer.sub("server.ran");
    // One place for each kind of relative entry put into PATH below: node_modules/.bin and the
    // project folder itself.
    for (const std::string rel :
         {"proj/node_modules/.bin/typescript-language-server", "proj/typescript-language-server"}) {
      const std::string path = outer.write(
          rel, "#!/bin/sh\necho ran > '" + bin_marker + "'\nexec '" + pinned + "' \"$@\"\n");
      ::chmod(path.c_str(), 0755);
    }
    // Copied into a string because setenv may make the pointer from getenv invalid. The PATH set
    // next starts with an empty entry, which means the current folder, followed by two relative
    // ones, all ahead of the pinned server.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (":node_modules/.bin:.:" + old_path).c_str(), 1);
    auto graph = lsp_call_graph(root, "load", 1);
    ::setenv("PATH", old_path.c_str(), 1);
    // Checked after PATH has been put back, because a failed assertion leaves the test at once and
    // would otherwise leave the relative entries in place for whatever runs next.
    ASSERT_TRUE(graph.ok()) << graph.error().display();
    EXPECT_EQ(graph->calls, kLoadCallers);
    EXPECT_FALSE(std::filesystem::exists(ts_marker));
    EXPECT_FALSE(std::filesystem::exists(bin_marker));
  }
}

TEST(RealServerProjects, AQueryWritesNothingUnderHome) {
  use_pinned_server();
  // HOME starts out empty, so whatever is found in it at the end came from the query.
  // XDG_CACHE_HOME is unset too, as it could send a cache somewhere else, where this test would
  // not look.
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
  TempDir dir;
  const std::string root = canonical(dir.path());
  // A JavaScript project with a dependency: what the server would fetch typings for.
  dir.write("package.json", R"({"dependencies":{"semver":"^7.0.0"}})");
  dir.write("a.js", "export function load(p) {\n  return p;\n}\n");
  dir.write("b.js",
            "import semver from \"semver\";\n"
            "import { load } from \"./a\";\n"
            "export function run() {\n"
            "  return load(semver);\n"
            "}\n");
  auto graph = lsp_call_graph(root, "load", 1);
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  EXPECT_EQ(graph->calls.size(), 3u);
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
}  // namespace kivo
