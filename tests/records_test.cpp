// Result records on the wire (keys in byte order, exact number forms) and the two list orders.
#include "kivo/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kivo/json.hpp"

namespace kivo {
namespace {

// Fills result records by hand, turns them into JSON and compares the text with literals, so a
// changed key order or number form shows at once. Two tests feed mixed-up lists to the sort
// functions and check the order they leave. The streaming writers are then held against the tree
// writers, whose output the literals have pinned, so that comparison means little if the literal
// tests fail. The tests share no state; each builds its own records.
std::string text(const Json& value) { return to_json_text(value); }

// Keys come out sorted, not in the order the initialisers fill the fields: a method is given as
// name, signature, line and written as line, name, signature. Empty lists and empty strings are
// written too, as [] and "", so a record keeps its keys when it has nothing to report.
TEST(RecordJson, EveryRecordWritesItsKeysInByteOrder) {
  RepoMap empty;
  empty.root = "/x/proj/";
  EXPECT_EQ(text(repo_map_to_value(empty)), R"({"files":[],"language":"java","root":"/x/proj/"})");

  RepoMap map;
  map.root = ".";
  map.files.push_back({"src/A.java", {}, {{"run", "void run() {", 3}}});
  EXPECT_EQ(
      text(repo_map_to_value(map)),
      R"({"files":[{"classes":[],"methods":[{"line":3,"name":"run","signature":"void run() {"}],)"
      R"("path":"src/A.java"}],"language":"java","root":"."})");

  EXPECT_EQ(
      text(symbol_hit_to_value({"User", "A.java", 7, "class User {", "class"})),
      R"({"file":"A.java","kind":"class","line":7,"signature":"class User {","symbol":"User"})");

  EXPECT_EQ(text(fuzzy_hit_to_value({"u", "f", 1, "s", "method", -3, "contains"})),
            R"({"file":"f","kind":"method","line":1,"match_type":"contains","score":-3,)"
            R"("signature":"s","symbol":"u"})");

  // The provider is never set here, yet the expected text holds it, so a graph that sets nothing
  // must still name ts.lsp.calls.v1.
  CallGraph graph;
  graph.symbol = "go";
  graph.depth = 2;
  EXPECT_EQ(
      text(call_graph_to_value(graph)),
      R"({"calls":[],"depth":2,"provider":"ts.lsp.calls.v1","symbol":"go","truncated":false})");
  graph.truncated = true;
  graph.calls.push_back({"<module>", "go", "a.ts", 4});
  EXPECT_EQ(text(call_graph_to_value(graph)),
            R"({"calls":[{"callee":"go","caller":"<module>","file":"a.ts","line":4}],"depth":2,)"
            R"("provider":"ts.lsp.calls.v1","symbol":"go","truncated":true})");

  EXPECT_EQ(text(patch_outcome_to_value({"App.java", "", 0})),
            R"({"backup_file":"","replacements":0,"target_file":"App.java"})");
}

TEST(RecordJson, LargeCountsKeepAllTheirDigits) {
  // 2^53 + 1 = 9007199254740993 is the first whole number a double cannot hold; a count that
  // passed through one would come out ending in 992.
  const uint64_t big = (uint64_t{1} << 53) + 1;
  EXPECT_EQ(text(patch_outcome_to_value({"t", "b", UINT64_MAX})),
            R"({"backup_file":"b","replacements":18446744073709551615,"target_file":"t"})");
  EXPECT_EQ(text(symbol_def_to_value({"n", "s", big})),
            R"({"line":9007199254740993,"name":"n","signature":"s"})");
  CallGraph graph;
  graph.depth = big;
  EXPECT_NE(text(call_graph_to_value(graph)).find(R"("depth":9007199254740993)"),
            std::string::npos);
  // The lowest 32-bit score has no positive counterpart in its type, so code that negates it
  // before printing the digits would overflow.
  EXPECT_NE(text(fuzzy_hit_to_value({"u", "f", 1, "s", "class", INT32_MIN, "prefix"}))
                .find(R"("score":-2147483648)"),
            std::string::npos);
}

// Signature and match type are the same in each hit made here, so they cannot influence the order
// under test.
FuzzyHit hit(std::string symbol, std::string file, uint64_t line, int32_t score,
             std::string kind = "class") {
  return {std::move(symbol), std::move(file), line, "", std::move(kind), score, "prefix"};
}

// The score is left out of the label, since the expected order already shows it; the kind is kept
// because it alone tells the two tied "k" hits apart.
std::vector<std::string> labels(const std::vector<FuzzyHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits)
    out.push_back(h.symbol + "@" + h.file + ":" + std::to_string(h.line) + "/" + h.kind);
  return out;
}

TEST(RecordOrder, FuzzyHitsByScoreThenSymbolFileLineAndStableOtherwise) {
  std::vector<FuzzyHit> hits = {
      hit("zz", "a", 1, -4),        hit("aa", "a", 1, 997),        hit("bb", "a", 1, 9998),
      hit("cc", "a", 1, 9000),      hit("Userx", "a", 1, 5),       hit("User", "a", 1, 5),
      hit("user", "a", 1, 5),       hit("_u", "a", 1, 5),          hit("Same", "b.java", 12, 1),
      hit("Same", "b.java", 7, 1),  hit("Same", "a.java", 99, 1),  hit("Same", "B.java", 99, 1),
      hit("k", "f", 3, 0, "class"), hit("k", "f", 3, 0, "method"), hit("\xC3\xA9", "a", 1, 5),
  };
  sort_fuzzy_hits(hits);
  EXPECT_EQ(labels(hits),
            (std::vector<std::string>{"bb@a:1/class", "cc@a:1/class", "aa@a:1/class",
                                      // a prefix first, upper case before "_" before lower case,
                                      // and non-ASCII bytes after all of them
                                      "User@a:1/class", "Userx@a:1/class", "_u@a:1/class",
                                      "user@a:1/class", "\xC3\xA9@a:1/class",
                                      // then the file the same way, then the line as a number
                                      "Same@B.java:99/class", "Same@a.java:99/class",
                                      "Same@b.java:7/class", "Same@b.java:12/class",
                                      // equal in every key: the input order stays
                                      "k@f:3/class", "k@f:3/method", "zz@a:1/class"}));
}

TEST(RecordOrder, CallEdgesByCallerFileLineAndStableOtherwise) {
  std::vector<CallEdge> edges = {
      {"run", "go", "b.ts", 10},      {"run", "go", "b.ts", 9}, {"_init", "go", "a.ts", 1},
      {"<module>", "go", "z.ts", 50}, {"Run", "go", "a.ts", 1}, {"run", "x", "a.ts", 3},
      {"run", "y", "a.ts", 3},
  };
  sort_call_edges(edges);
  std::vector<std::string> got;
  for (const auto& e : edges)
    got.push_back(e.caller + "@" + e.file + ":" + std::to_string(e.line) + ">" + e.callee);
  EXPECT_EQ(got, (std::vector<std::string>{"<module>@z.ts:50>go", "Run@a.ts:1>go",
                                           "_init@a.ts:1>go", "run@a.ts:3>x", "run@a.ts:3>y",
                                           "run@b.ts:9>go", "run@b.ts:10>go"}));
}

// The streaming writers against the tree writers, on texts that need every kind of escape.
TEST(RecordJson, StreamingWritersMatchTheTreeWriters) {
  const std::vector<std::string> hostile = {"",
                                            "plain",
                                            "q\"uote\\back/slash",
                                            std::string("nul\0in", 6),
                                            "\x01\x1f\x7f\b\f\n\r\t",
                                            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                            "\xff\xfe not utf-8",
                                            "\\u0041",
                                            "</script>"};
  // Gives each write a fresh buffer and a fresh writer, so no comma state carries over from the
  // record before.
  const auto streamed = [](auto write) {
    std::string out;
    JsonWriter writer(out);
    write(writer);
    return out;
  };
  for (const std::string& s : hostile) {
    SCOPED_TRACE(testing::PrintToString(s));
    RepoMap map;
    map.root = s;
    // The first file has two classes and one method and the second has only empty lists, so commas
    // are needed between files and between classes, and none may appear in an empty list.
    map.files.push_back({s, {{s, s, 1}, {"B" + s, s, UINT64_MAX}}, {{s, "", 0}}});
    map.files.push_back({"", {}, {}});
    const std::string tree = text(repo_map_to_value(map));
    EXPECT_EQ(streamed([&](JsonWriter& w) { write_repo_map(w, map); }), tree);

    const SymbolHit hit{s, s, 7, s, s};
    EXPECT_EQ(streamed([&](JsonWriter& w) { write_symbol_hit(w, hit); }),
              text(symbol_hit_to_value(hit)));
    // Both ends of the 32-bit range, a small negative and zero cover the sign and the digit count
    // of the score.
    for (const int32_t score : {INT32_MIN, -3, 0, INT32_MAX}) {
      const FuzzyHit fuzzy{s, s, 3, s, s, score, s};
      EXPECT_EQ(streamed([&](JsonWriter& w) { write_fuzzy_hit(w, fuzzy); }),
                text(fuzzy_hit_to_value(fuzzy)));
    }
    for (const bool truncated : {false, true}) {
      CallGraph graph{s, UINT64_MAX, s, {{s, s, s, 1}, {"<module>", s, "", 2}}, truncated};
      EXPECT_EQ(streamed([&](JsonWriter& w) { write_call_graph(w, graph); }),
                text(call_graph_to_value(graph)));
      // The same graph without calls checks the empty list under both values of the truncated
      // flag.
      graph.calls.clear();
      EXPECT_EQ(streamed([&](JsonWriter& w) { write_call_graph(w, graph); }),
                text(call_graph_to_value(graph)));
    }
    const PatchOutcome outcome{s, s, 42};
    EXPECT_EQ(streamed([&](JsonWriter& w) { write_patch_outcome(w, outcome); }),
              text(patch_outcome_to_value(outcome)));
  }
}

// Values written one after another at the top level, nested empties and a Json value inside
// all take their commas from the writer alone.
TEST(JsonWriterForm, CommasAndNestingMatchTheTreeWriter) {
  // The array under "a" mixes six elements written through different calls, and each call after
  // the first must put a comma before its own text, even raw, which is handed finished JSON.
  std::string out;
  JsonWriter w(out);
  w.object([&] {
    w.attribute_array("a", [&] {
      w.array([] {});
      w.object([] {});
      w.null();
      w.number(int64_t{-1});
      // The source gives y before x but the expected text has x first, so a nested value must be
      // written in key order, not in source order.
      w.value(Json::parse(R"({"y":[1,{"z":null}],"x":1.5})"));
      w.raw("[true]");
    });
    w.attribute_object("b", [] {});
    w.attribute("c", "");
  });
  // Parsed and written again instead of compared as a literal, so the expected side is what the
  // tree writer itself produces.
  const Json same = Json::parse(R"({"a":[[],{},null,-1,{"x":1.5,"y":[1,{"z":null}]},[true]],)"
                                R"("b":{},"c":""})");
  EXPECT_EQ(out, to_json_text(same));
}

}  // namespace
}  // namespace kivo
