// The Java-side actions through the router: repo.map, the exact and fuzzy lookups and patch.apply,
// each check in its order and every error answer they can give.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kivo/json.hpp"
#include "router_client.hpp"
#include "tcp_client.hpp"
#include "temp_dir.hpp"

namespace kivo {
namespace {

using Client = testing::RouterClient;
using testing::envelope;
using testing::read_file;
using testing::TempDir;

class JavaActions : public ::testing::Test {
 protected:
  // A session id names the context to which a warm-up or project.activate binds a root. Gated
  // lookups under the same id can then leave the root out of their payload.
  Json call(std::string_view action, Json payload, std::optional<std::string> session = {}) {
    return client_.request(envelope(action, std::move(payload), std::move(session)));
  }
  // Returns the answer as text, so that key order and exact formatting can be checked; comparing
  // parsed objects would hide both.
  std::string raw(std::string_view action, Json payload) {
    return client_.roundtrip(to_json_text(envelope(action, std::move(payload))));
  }
  // Binds root to the context "warm-session" as well as warming up. A failed ASSERT returns from
  // this helper only, so the calling test still goes on.
  void warm_up(const std::string& root) {
    const auto r = call("system.warmup", {{"path", root}}, "warm-session");
    ASSERT_EQ(r["status"], "ok") << r.dump();
  }

  adapter::ServiceState state_;
  Client client_{state_};
};

// code, message, retryable, node, details
void expect_error(const Json& r, std::string_view code, std::string_view message, bool retryable,
                  std::string_view node, const Json& details) {
  // This check must be fatal, because a success carries a null error and the lines below index
  // into it. It leaves only this helper, not the test.
  ASSERT_EQ(r["status"], "error") << r.dump();
  EXPECT_TRUE(r["data"].is_null());
  const Json& e = r["error"];
  EXPECT_EQ(e["code"], code) << r.dump();
  EXPECT_EQ(e["message"], message) << r.dump();
  EXPECT_EQ(e["retryable"], retryable) << r.dump();
  EXPECT_EQ(e["node"], node) << r.dump();
  // The whole object is compared, so an unexpected extra member fails as well as a missing one.
  EXPECT_EQ(e["details"], details) << r.dump();
}

const Json kNoDetails = Json::object();

void write_service_tree(const TempDir& t) {
  t.write("src/User.java", "public class User {\n  public User(String n) {\n");
  t.write("src/Service.java",
          "public class UserService {\n"
          "  public User getUser(String id) {\n"
          "  private void useRecord(Record r) {\n");
  t.write("lib/AbstractUserRepository.java", "abstract class AbstractUserRepository {\n");
  // Lacks the "e", so it must never show up in a fuzzy search for "user".
  t.write("lib/UsrConfig.java", "class UsrConfig {\n");
}

TEST_F(JavaActions, RepoMapNeedsNoWarmUpAndWritesKeysInByteOrder) {
  TempDir t;
  t.write("A.java", "class A {\n  void run() {\n");
  const auto line = raw("repo.map", {{"path", t.path()}});
  // The text fixes the key order at each level, such as classes, methods, path within a file and
  // line, name, signature within an entry. Signatures are the source lines without their
  // indentation.
  const std::string want =
      R"("data":{"files":[{"classes":[{"line":1,"name":"A","signature":"class A {"}],)"
      R"("methods":[{"line":2,"name":"run","signature":"void run() {"}],)"
      R"("path":"A.java"}],"language":"java","root":")" +
      t.path() + R"("},"error":null)";
  EXPECT_NE(line.find(want), std::string::npos) << line;
  // project_root serves when path is not a string.
  const auto r = call("repo.map", {{"path", 7}, {"project_root", t.path()}});
  ASSERT_EQ(r["status"], "ok");
  EXPECT_EQ(r["data"]["root"], t.path());
  EXPECT_EQ(r["data"]["files"].size(), 1u);
}

TEST_F(JavaActions, RepoMapWithoutRootScansTheWorkingDirectoryNotTheBoundProject) {
  TempDir here, bound;
  here.write("Here.java", "class Here {\n");
  bound.write("Bound.java", "class Bound {\n");
  // Unlike the gated lookups, repo.map must not fall back to this binding, so Bound.java must be
  // absent below.
  ASSERT_EQ(call("project.activate", {{"path", bound.path()}}, "s1")["status"], "ok");
  const auto cwd = std::filesystem::current_path();
  // The service runs inside this process, so it sees the change of working directory.
  std::filesystem::current_path(here.path());
  const auto r = call("repo.map", Json::object(), "s1");
  // Restored before any ASSERT can return early, which would leave the process in the temporary
  // directory for the tests after it.
  std::filesystem::current_path(cwd);
  ASSERT_EQ(r["status"], "ok") << r.dump();
  // The root is reported as the relative ".", not resolved to the full path of the directory.
  EXPECT_EQ(r["data"]["root"], ".");
  ASSERT_EQ(r["data"]["files"].size(), 1u);
  EXPECT_EQ(r["data"]["files"][0]["path"], "Here.java");
}

TEST_F(JavaActions, RepoMapFailureIsInternalWithTheLibraryText) {
  TempDir t;
  t.write("A.java", "class A {}\n");
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing. One such file fails the
  // whole map, even with a good A.java beside it.
  t.write("b/B.java", "\xC3");
  expect_error(call("repo.map", {{"path", t.path()}}), "COMMON_INTERNAL",
               "repo.map failed: stream did not contain valid UTF-8", true, "Adapter", kNoDetails);
  // A root that does not exist is no failure.
  const auto r = call("repo.map", {{"path", t.sub("missing")}});
  ASSERT_EQ(r["status"], "ok");
  EXPECT_EQ(r["data"]["files"], Json::array());
}

TEST_F(JavaActions, GatedPreambleRunsWarmUpThenRootThenSymbol) {
  TempDir t;
  write_service_tree(t);
  for (const char* action :
       {"symbol.lookup", "symbol.resolve", "symbol.lookup.static", "symbol.lookup.fuzzy"}) {
    // An array has neither a root nor a symbol, yet the missing warm-up is what gets reported, so
    // that check comes first. These calls have to precede warm_up.
    const auto r = call(action, Json::array());
    ASSERT_EQ(r["status"], "error");
    EXPECT_EQ(r["error"]["message"], "method requires warmup before use") << action;
  }
  warm_up(t.path());
  for (const char* action :
       {"symbol.lookup", "symbol.resolve", "symbol.lookup.static", "symbol.lookup.fuzzy"}) {
    // No root in the payload and nothing bound to this context.
    auto r = call(action, {{"symbol", "User"}}, "unbound");
    // The warm-up was done under "warm-session", yet this other context gets past that check and
    // stops at the missing root: warming up is not tied to one context, the bound root is.
    ASSERT_EQ(r["status"], "error");
    EXPECT_EQ(r["error"]["message"], "method requires project context") << action;
    // A root but no string symbol; the timeout flag does not come first.
    expect_error(call(action, {{"path", t.path()}, {"symbol", 5}, {"force_lsp_timeout", true}}),
                 "COMMON_BAD_REQUEST", "missing payload.symbol", false, "Adapter", kNoDetails);
    // The context bound by the warm-up serves as the root.
    r = call(action, {{"symbol", "User"}}, "warm-session");
    EXPECT_EQ(r["status"], "ok") << action << r.dump();
  }
}

TEST_F(JavaActions, ExactLookupsAnswerHitsMissesAndTheSimulatedTimeout) {
  TempDir t, other;
  write_service_tree(t);
  other.write("Other.java", "class Other {\n");
  // Binds a project without useRecord, so the hits below can only come from the path in the
  // payload.
  warm_up(other.path());
  // The payload's path wins over the bound project.
  for (const char* action : {"symbol.lookup", "symbol.resolve", "symbol.lookup.static"}) {
    const auto r = call(action, {{"path", t.path()}, {"symbol", "useRecord"}}, "warm-session");
    ASSERT_EQ(r["status"], "ok") << r.dump();
    // The line counts from 1 and the signature loses its two leading spaces. All three action
    // names give the same answer.
    EXPECT_EQ(r["data"], (Json{{"file", "src/Service.java"},
                               {"kind", "method"},
                               {"line", 3},
                               {"signature", "private void useRecord(Record r) {"},
                               {"symbol", "useRecord"}}));
    // The exact lookups do not trim: the leading space makes this a miss although a class User
    // exists, and the details return the symbol as sent.
    expect_error(call(action, {{"path", t.path()}, {"symbol", " User"}}), "KIVO_SYMBOL_NOT_FOUND",
                 "symbol not found", false, "Analyze", {{"symbol", " User"}});
  }
  // User exists in this tree, so without the flag the call would be a hit; the flag answers in its
  // place.
  expect_error(
      call("symbol.lookup", {{"path", t.path()}, {"symbol", "User"}, {"force_lsp_timeout", true}}),
      "KIVO_LSP_TIMEOUT", "simulated lsp timeout", true, "Analyze", {{"symbol", "User"}});
  // Only symbol.lookup reads the flag, and only the JSON literal true counts.
  for (const auto& [action, flag] :
       std::vector<std::pair<std::string, Json>>{{"symbol.resolve", true},
                                                 {"symbol.lookup.static", true},
                                                 {"symbol.lookup", "true"},
                                                 {"symbol.lookup", 1}}) {
    const auto r =
        call(action, {{"path", t.path()}, {"symbol", "User"}, {"force_lsp_timeout", flag}});
    ASSERT_EQ(r["status"], "ok") << action << " " << flag.dump();
    // The tree has both a class User and a constructor listed as a method of that name; the exact
    // lookup answers with the class.
    EXPECT_EQ(r["data"]["kind"], "class");
  }
  // An empty symbol goes to the library and finds nothing; an empty path is a root too.
  expect_error(call("symbol.lookup", {{"path", t.path()}, {"symbol", ""}}), "KIVO_SYMBOL_NOT_FOUND",
               "symbol not found", false, "Analyze", {{"symbol", ""}});
  // The class Other is in the project bound to this session, so a miss shows that an empty path
  // does not fall back to the binding.
  expect_error(call("symbol.lookup", {{"path", ""}, {"symbol", "Other"}}, "warm-session"),
               "KIVO_SYMBOL_NOT_FOUND", "symbol not found", false, "Analyze",
               {{"symbol", "Other"}});
}

TEST_F(JavaActions, LookupFailuresNameTheirAction) {
  TempDir t;
  t.write("A.java", "class A {}\n");
  // The byte 0xFF never occurs in UTF-8. Class A is readable in its own file, but the lookups
  // still fail as a whole rather than skip B.java.
  t.write("B.java", "\xFF");
  warm_up(t.path());
  // symbol.resolve and symbol.lookup.static also report their failures under the name
  // symbol.lookup; only the fuzzy lookup has a prefix of its own.
  for (const char* action : {"symbol.lookup", "symbol.resolve", "symbol.lookup.static"})
    expect_error(call(action, {{"path", t.path()}, {"symbol", "A"}}), "COMMON_INTERNAL",
                 "symbol.lookup failed: stream did not contain valid UTF-8", true, "Adapter",
                 kNoDetails);
  expect_error(call("symbol.lookup.fuzzy", {{"path", t.path()}, {"symbol", "A"}}),
               "COMMON_INTERNAL", "symbol.lookup.fuzzy failed: stream did not contain valid UTF-8",
               true, "Adapter", kNoDetails);
}

TEST_F(JavaActions, FuzzyLookupRanksAndHonoursTheLimit) {
  TempDir t;
  write_service_tree(t);
  warm_up(t.path());
  // The spaces are ignored for matching but returned in the symbol of the answer.
  const auto r = call("symbol.lookup.fuzzy", {{"path", t.path()}, {"symbol", " User "}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["data"]["limit"], 10);
  EXPECT_EQ(r["data"]["symbol"], " User ");
  std::vector<std::string> got;
  for (const auto& item : r["data"]["items"])
    got.push_back(item["symbol"].get<std::string>() + " " +
                  std::to_string(item["score"].get<int>()) + " " +
                  item["match_type"].get<std::string>());
  // The constructor User(String n) is a method named User: a second hit of its own kind.
  EXPECT_EQ(got, (std::vector<std::string>{"User 10000 prefix", "User 10000 prefix",
                                           "useRecord 9995 prefix", "UserService 9993 prefix",
                                           "getUser 997 contains",
                                           "AbstractUserRepository 982 contains"}));
  EXPECT_EQ(r["data"]["items"][0]["kind"], "class");
  EXPECT_EQ(r["data"]["items"][1]["kind"], "method");
  // A name equal to the query apart from case has no surplus characters, so it gets the full
  // 10000, and its match type is still "prefix".
  const auto line = raw("symbol.lookup.fuzzy", {{"path", t.path()}, {"symbol", "getuser"}});
  EXPECT_NE(
      line.find(
          R"("data":{"items":[{"file":"src/Service.java","kind":"method","line":2,)"
          R"("match_type":"prefix","score":10000,"signature":"public User getUser(String id) {",)"
          R"("symbol":"getUser"}],"limit":10,"symbol":"getuser"})"),
      std::string::npos)
      << line;

  // A null limit stands for a payload without that member; used is the limit the answer reports.
  struct Case {
    Json limit;
    uint64_t used;
    size_t items;
  };
  // Only a positive integer counts, and it is capped at 50. Zero, a negative number, 2.0 and "2"
  // all give the default of 10. The tree has 6 hits for "user", so only the limits 1 and 3 shorten
  // the list.
  const std::vector<Case> cases = {{nullptr, 10, 6}, {0, 10, 6},  {1, 1, 1},    {3, 3, 3},
                                   {500, 50, 6},     {-2, 10, 6}, {2.0, 10, 6}, {"2", 10, 6}};
  for (const auto& c : cases) {
    Json payload = {{"path", t.path()}, {"symbol", "user"}};
    if (!c.limit.is_null()) payload["limit"] = c.limit;
    const auto answer = call("symbol.lookup.fuzzy", payload);
    ASSERT_EQ(answer["status"], "ok") << c.limit.dump();
    EXPECT_EQ(answer["data"]["limit"], c.used) << c.limit.dump();
    EXPECT_EQ(answer["data"]["items"].size(), c.items) << c.limit.dump();
  }
  // An empty or blank query is a miss, not a bad request.
  for (const char* miss : {"zzz", "", "  "})
    expect_error(call("symbol.lookup.fuzzy", {{"path", t.path()}, {"symbol", miss}}),
                 "KIVO_SYMBOL_NOT_FOUND", "symbol not found", false, "Analyze", {{"symbol", miss}});
}

// The order is target, then the first block, then its search text, then the conflict flag, and
// only after these the file itself. Each case stops at one of the first three checks.
TEST_F(JavaActions, PatchChecksRunInTheirOrder) {
  TempDir t;
  const auto target = t.write("A.java", "class Old {}\n");
  const Json block = {{"search", "Old"}, {"replace", "New"}};
  struct Case {
    Json payload;
    std::string message;
  };
  // A block outside an array counts as missing, while 42 inside one counts as present but without
  // a search text. Two cases also set the conflict flag, to show that the empty pattern is
  // reported before it.
  const std::vector<Case> cases = {
      {Json::object(), "missing payload.target"},
      {{{"target", 3}, {"search_replace_blocks", Json::array({block})}}, "missing payload.target"},
      {"not an object", "missing payload.target"},
      {{{"target", target}}, "missing payload.search_replace_blocks[0]"},
      {{{"target", target}, {"search_replace_blocks", Json::array()}},
       "missing payload.search_replace_blocks[0]"},
      {{{"target", target}, {"search_replace_blocks", block}},
       "missing payload.search_replace_blocks[0]"},
      {{{"target", target},
        {"search_replace_blocks", Json::array({42})},
        {"force_patch_conflict", true}},
       "empty search pattern"},
      {{{"target", target},
        {"search_replace_blocks", Json::array({{{"search", ""}, {"replace", "x"}}})},
        {"force_patch_conflict", true}},
       "empty search pattern"},
      {{{"target", target}, {"search_replace_blocks", Json::array({{{"search", 1}}})}},
       "empty search pattern"},
  };
  for (const auto& c : cases)
    expect_error(call("patch.apply", c.payload), "COMMON_BAD_REQUEST", c.message, false, "Adapter",
                 kNoDetails);

  // The conflict flag answers before any file is read, even for a target that does not exist.
  for (const auto& path : {target, t.sub("missing.java")})
    expect_error(call("patch.apply", {{"target", path},
                                      {"search_replace_blocks", Json::array({{{"search", " "}}})},
                                      {"force_patch_conflict", true}}),
                 "SORVADEL_CONFLICT", "simulated patch conflict", false, "Execute",
                 {{"file", path}, {"search_excerpt", " "}});
  // None of the calls above may touch the target, including the simulated conflict, whose search
  // text of a single space passes the check for an empty pattern.
  EXPECT_EQ(read_file(target), "class Old {}\n");
  EXPECT_FALSE(std::filesystem::exists(target + ".sorvadel.bak"));
}

// The entries after the first block are not even blocks, and they must not make the request fail.
TEST_F(JavaActions, PatchAppliesTheFirstBlockOnly) {
  TempDir t;
  const auto target = t.write("A.java", "class Old { Old() {} }\n");
  const auto line =
      raw("patch.apply", {{"target", target},
                          {"search_replace_blocks",
                           Json::array({{{"search", "Old"}, {"replace", "New"}}, "malformed", 7})},
                          {"force_patch_conflict", false}});
  // Both occurrences of "Old" are replaced, the class name and the constructor, hence 2
  // replacements from one block.
  EXPECT_NE(line.find(R"("data":{"backup_file":")" + target +
                      R"(.sorvadel.bak","replacements":2,)"
                      R"("target_file":")" +
                      target + R"("},"error":null)"),
            std::string::npos)
      << line;
  EXPECT_EQ(read_file(target), "class New { New() {} }\n");
  // The backup holds the text from before the patch, next to the target.
  EXPECT_EQ(read_file(target + ".sorvadel.bak"), "class Old { Old() {} }\n");
  // No "replace" member deletes.
  const auto r =
      call("patch.apply",
           {{"target", target}, {"search_replace_blocks", Json::array({{{"search", " {} "}}})}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  // The search text takes the spaces on both sides with it, so "New() {} }" becomes "New()}".
  EXPECT_EQ(read_file(target), "class New { New()}\n");
}

TEST_F(JavaActions, PatchFailuresAndMissesWriteNothing) {
  TempDir t;
  t.write("A.java", "class A {}\n");
  // "class A" does occur after the bad byte, so the failure comes from reading the file, not from
  // a search miss.
  t.write("Bad.java", "\xFF class A");
  t.mkdir("Dir.java");
  struct Case {
    std::string target;
    std::string os_text;
  };
  // The message ends with the system's own error text and number, or with the decoding error when
  // the file can be opened but is not UTF-8.
  const std::vector<Case> cases = {
      {t.sub("Missing.java"), "No such file or directory (os error 2)"},
      {t.sub("Dir.java"), "Is a directory (os error 21)"},
      {t.sub("Bad.java"), "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases)
    expect_error(
        call("patch.apply", {{"target", c.target},
                             {"search_replace_blocks", Json::array({{{"search", "class A"}}})}}),
        "SORVADEL_APPLY_FAILED", "patch apply failed: " + c.os_text, true, "Execute",
        {{"file", c.target}, {"search_excerpt", "class A"}});
  // The excerpt is not shortened: all 5000 characters come back. A miss is marked as not
  // retryable, unlike the read failures above.
  const std::string long_search(5000, 'q');
  expect_error(
      call("patch.apply", {{"target", t.sub("A.java")},
                           {"search_replace_blocks", Json::array({{{"search", long_search}}})}}),
      "SORVADEL_SEARCH_MISS", "search block not found in target file", false, "Execute",
      {{"file", t.sub("A.java")}, {"search_excerpt", long_search}});
  // Listing the directory catches any file left behind, such as a backup or a temporary file,
  // whatever its name.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(t.path()))
    names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.java", "Bad.java", "Dir.java"}));
}

// Requests of one service patching one file take turns: each turns the one "A" into "BA", so a
// lost update would leave fewer than all the Bs.
TEST_F(JavaActions, ConcurrentPatchRequestsOfOneFileLoseNoUpdate) {
  TempDir t;
  const std::string target = t.write("Counter.java", "A");
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  const Json block = {{"search", "A"}, {"replace", "BA"}};
  const Json payload = {{"target", target}, {"search_replace_blocks", Json::array({block})}};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      Client client(state_);
      for (int k = 0; k < kEach; ++k)
        if (client.request(envelope("patch.apply", payload))["status"] != "ok") ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string text = read_file(target);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'B'), kThreads * kEach);
}

}  // namespace
}  // namespace kivo
