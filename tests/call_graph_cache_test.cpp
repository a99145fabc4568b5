// The call-graph cache and the project fingerprint. Sessions go to the scripted stand-in,
// whose start log tells hits from misses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kivo/cached_call_graph.hpp"
#include "kivo/walker.hpp"
#include "lsp_test_support.hpp"
#include "temp_dir.hpp"

namespace kivo {
namespace {

using kivo::testing::FakeLspServer;
using kivo::testing::set_mtime;
using kivo::testing::TempDir;

// Peels off the low four bits and puts each digit in front, so the digits end up highest first.
// The loop body runs before its test, so that a value of 0 gives "0x0" and not a bare "0x". The
// worked values below have up to 27 digits, more than a 64-bit format could print.
std::string hex(ProjectFingerprint v) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 0xf)]);
    v >>= 4;
  } while (v != 0);
  return "0x" + out;
}

// Script files of root in the order the walker yields them.
std::vector<std::string> walk_order(const std::string& root) {
  std::vector<std::string> paths;
  walk_tree(root, [&](const WalkEntry& e) {
    // The root itself comes at depth 0 and is left out. Extensions are not looked at, so a caller
    // must pass a tree that holds nothing but script files.
    if (!e.is_dir && !e.is_error && e.depth > 0) paths.push_back(e.path);
    return WalkControl::kContinue;
  });
  return paths;
}

// The value of a tree in which no file counts, as OnlyScriptFilesCount checks below.
constexpr ProjectFingerprint kStart = 0xcbf29ce484222325ull;

TEST(ProjectFingerprint, WorkedValues) {
  {
    // Which file comes first is the directory's business; the first walked gets the first
    // file's time and size.
    TempDir root;
    root.write("a.ts", "");
    root.write("b.js", "");
    const auto order = walk_order(root.path());
    ASSERT_EQ(order.size(), 2u);
    // Sizes are set before times, because resizing a file also gives it a new modification time.
    std::filesystem::resize_file(order[0], 120);
    std::filesystem::resize_file(order[1], 7);
    set_mtime(order[0], 1700000000, 500000000);
    // 31536000 seconds before 1970, so a time before the epoch has a fixed value too.
    set_mtime(order[1], -86400 * 365);
    EXPECT_EQ(hex(compute_project_fingerprint(root.path())), "0x62f3cba7821db1bc4aae40f0007");
  }
  {
    TempDir root;
    set_mtime(root.write("only.tsx", ""), 0, 0);
    root.write("Main.java", "class Main {}");
    // One empty script with time 0 still moves the value away from kStart, so a counted file
    // leaves a mark even when both its numbers are zero.
    EXPECT_EQ(hex(compute_project_fingerprint(root.path())), "0x197e539c90844464a000");
  }
}

TEST(ProjectFingerprint, OnlyScriptFilesCount) {
  TempDir root;
  // An empty root and a missing one give the same value; neither is an error.
  EXPECT_EQ(compute_project_fingerprint(root.path()), kStart);
  EXPECT_EQ(compute_project_fingerprint(root.sub("missing")), kStart);
  // Near misses, one per rule: an upper-case extension, other languages, a name that is nothing
  // but an extension, a folder, and a link whose target is gone.
  root.write("A.TS", "x");
  root.write("Main.java", "class Main {}");
  root.write("notes.json", "{}");
  root.write(".ts", "x");
  root.mkdir("dir.ts");
  std::filesystem::create_symlink(root.sub("gone.ts"), root.sub("dangling.ts"));
  EXPECT_EQ(compute_project_fingerprint(root.path()), kStart);

  // A link to a script file counts like the file itself.
  TempDir other;
  set_mtime(other.write("real.ts", ""), 0, 0);
  TempDir linked;
  std::filesystem::create_symlink(other.sub("real.ts"), linked.sub("link.js"));
  EXPECT_EQ(compute_project_fingerprint(linked.path()), compute_project_fingerprint(other.path()));
  EXPECT_NE(compute_project_fingerprint(linked.path()), kStart);
}

TEST(ProjectFingerprint, MillisecondsAndSizeEachMatter) {
  TempDir root;
  const std::string file = root.write("src/x.ts", "abc");
  // 1000000 ns is millisecond 1 and so is 1999999 ns once cut down, while 2000000 ns is
  // millisecond 2.
  set_mtime(file, 1700000000, 1000000);
  const auto base = compute_project_fingerprint(root.path());
  set_mtime(file, 1700000000, 1999999);  // same whole millisecond
  EXPECT_EQ(compute_project_fingerprint(root.path()), base);
  set_mtime(file, 1700000000, 2000000);
  EXPECT_NE(compute_project_fingerprint(root.path()), base);
  set_mtime(file, 1700000000, 1000000);
  EXPECT_EQ(compute_project_fingerprint(root.path()), base);
  root.write("src/x.ts", "abcd");
  // Writing renewed the time, so it is put back; the size, 3 bytes against 4, is then the one
  // thing that differs from base.
  set_mtime(file, 1700000000, 1000000);
  EXPECT_NE(compute_project_fingerprint(root.path()), base);
}

TEST(CallGraphCacheKey, RootSymbolDepth) {
  // The parts are joined as given: the root keeps its trailing slash, and the depth is written as
  // an unsigned number up to 2^64 - 1.
  EXPECT_EQ(call_graph_cache_key("/w/app/", "load", 3), "/w/app/|load|3");
  EXPECT_EQ(call_graph_cache_key("a|b", "c|d", 18446744073709551615ull),
            "a|b|c|d|18446744073709551615");
}

// A project with one file and a stand-in that answers one caller.
class CachedQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // root_ has to be filled before good_script() reads it. The fixed file time lets a test return
    // to this exact fingerprint later.
    root_ = root_dir_.path();
    file_ = root_dir_.write("a.ts", "export function load() {}\nload();\n");
    set_mtime(file_, 1700000000);
    fake_.set_script(good_script());
  }

  std::string good_script() const { return kivo::testing::one_caller_script(root_); }

  CallGraph expected(uint64_t depth) const {
    CallGraph g;
    g.symbol = "load";
    g.depth = depth;
    g.calls = {CallEdge{"load", "load", "a.ts", 2}};
    g.truncated = depth >= 2;
    return g;
  }

  TempDir root_dir_;
  std::string root_;
  std::string file_;
  FakeLspServer fake_{""};
  CallGraphCache cache_;
};

TEST_F(CachedQuery, SameQuestionTwiceStartsOneServer) {
  auto first = call_graph(cache_, root_, "load", 1);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, expected(1));
  auto second = call_graph(cache_, root_, " \u3000load\t", 1);  // blanks around it: the same key
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, expected(1));
  EXPECT_EQ(fake_.starts(), 1u);

  // A caller that changes its copy changes nothing in the cache.
  first->calls.clear();
  // Were the cached graph shared with the caller, the cleared calls would show up here.
  EXPECT_EQ(*call_graph(cache_, root_, "load", 1), expected(1));
  EXPECT_EQ(fake_.starts(), 1u);

  // Another owner's cache holds nothing of this one.
  CallGraphCache other;
  EXPECT_EQ(*call_graph(other, root_, "load", 1), expected(1));
  EXPECT_EQ(fake_.starts(), 2u);
}

TEST_F(CachedQuery, DepthAndRootTextArePartOfTheKey) {
  EXPECT_EQ(*call_graph(cache_, root_, "load", 1), expected(1));
  EXPECT_EQ(*call_graph(cache_, root_, "load", 2), expected(2));
  EXPECT_EQ(fake_.starts(), 2u);
  // The same folder with a trailing separator is another key; its files come out the same.
  EXPECT_EQ(*call_graph(cache_, root_ + "/", "load", 1), expected(1));
  EXPECT_EQ(fake_.starts(), 3u);
  // Both earlier entries are still held: asking for them again in turn starts nothing new.
  EXPECT_EQ(*call_graph(cache_, root_, "load", 2), expected(2));
  EXPECT_EQ(*call_graph(cache_, root_ + "/", "load", 1), expected(1));
  EXPECT_EQ(fake_.starts(), 3u);
}

TEST_F(CachedQuery, ScriptChangesMissOtherFilesDoNot) {
  const std::string java = root_dir_.write("src/Main.java", "class Main {}\n");
  const std::string json = root_dir_.write("package.json", "{}");
  // An upper-case extension is no script file, so this one belongs with the Java and JSON files.
  const std::string upper = root_dir_.write("Old.TS", "x");
  ASSERT_TRUE(call_graph(cache_, root_, "load", 1).ok());
  ASSERT_EQ(fake_.starts(), 1u);
  for (const auto& other : {java, json, upper}) {
    set_mtime(other, 1600000000);
    ASSERT_TRUE(call_graph(cache_, root_, "load", 1).ok());
  }
  EXPECT_EQ(fake_.starts(), 1u);

  set_mtime(file_, 1700000001);  // a new time
  ASSERT_TRUE(call_graph(cache_, root_, "load", 1).ok());
  EXPECT_EQ(fake_.starts(), 2u);
  // The new file is empty, so its mere presence has to change the fingerprint.
  const std::string added = root_dir_.write("lib/b.jsx", "");  // a new script file
  ASSERT_TRUE(call_graph(cache_, root_, "load", 1).ok());
  EXPECT_EQ(fake_.starts(), 3u);
  ASSERT_TRUE(call_graph(cache_, root_, "load", 1).ok());
  EXPECT_EQ(fake_.starts(), 3u);
  root_dir_.write("lib/b.jsx", "grown");  // a new size
  set_mtime(added, 0);
  ASSERT_TRUE(call_graph(cache_, root_, "load", 1).ok());
  EXPECT_EQ(fake_.starts(), 4u);
}

TEST_F(CachedQuery, FailuresAreNotStoredAndLeaveTheOldEntry) {
  ASSERT_TRUE(call_graph(cache_, root_, "load", 1).ok());
  // The new time makes the stored entry miss, so the failing script below is really run.
  set_mtime(file_, 1800000000);
  fake_.set_script(
      "expect initialize\n"
      R"(reply {"id":$ID,"error":{"code":1}})");
  for (int i = 0; i < 2; ++i) {
    auto failed = call_graph(cache_, root_, "load", 1);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), R"(LSP_INTERNAL: {"code":1})");
  }
  EXPECT_EQ(fake_.starts(), 3u);  // each failure tried again
  // Back to the former time and size: the entry kept from before answers.
  set_mtime(file_, 1700000000);
  auto again = call_graph(cache_, root_, "load", 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, expected(1));
  EXPECT_EQ(fake_.starts(), 3u);
}

TEST_F(CachedQuery, UnavailableServerIsNotCached) {
  TempDir empty_bin;
  ::setenv("PATH", empty_bin.path().c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    auto failed = call_graph(cache_, root_, "load", 1);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display().rfind("LSP_UNAVAILABLE: failed to spawn", 0), 0u);
  }
  kivo::testing::prepend_path(fake_.dir().sub("bin"));
  EXPECT_EQ(*call_graph(cache_, root_, "load", 1), expected(1));
  EXPECT_EQ(fake_.starts(), 1u);
}

TEST_F(CachedQuery, BlankSymbolAnswersAtOnce) {
  // The last one mixes a tab, a no-break space and a line feed; all of them count as blank.
  for (const char* blank : {"", "  ", "\t\u00a0\n"}) {
    auto graph = call_graph(cache_, root_, blank, 5);
    ASSERT_TRUE(graph.ok());
    EXPECT_EQ(graph->symbol, "");
    EXPECT_EQ(graph->depth, 5u);
    EXPECT_EQ(graph->provider, "ts.lsp.calls.v1");
    EXPECT_TRUE(graph->calls.empty());
    // Depth 5 would mark an ordinary answer as truncated, but a blank symbol returns before that
    // rule applies.
    EXPECT_FALSE(graph->truncated);
  }
  // Nothing walked or started: even a missing root answers so.
  EXPECT_TRUE(call_graph(cache_, root_dir_.sub("missing"), " ", 0).ok());
  EXPECT_EQ(fake_.starts(), 0u);
}

TEST_F(CachedQuery, BrokenLockComputesEveryTime) {
  ASSERT_TRUE(call_graph(cache_, root_, "load", 1).ok());
  break_call_graph_cache_lock(cache_);
  for (int i = 0; i < 2; ++i) {
    auto graph = call_graph(cache_, root_, "load", 1);
    ASSERT_TRUE(graph.ok());
    EXPECT_EQ(*graph, expected(1));
  }
  // One start before the lock broke and one for each query after it: without its lock the cache is
  // passed by, and the answers stay right.
  EXPECT_EQ(fake_.starts(), 3u);
}

}  // namespace
}  // namespace kivo
