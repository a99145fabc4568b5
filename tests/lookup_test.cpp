// Exact and fuzzy lookup over fixture trees: matching rules, ranking, dedupe, limits, errors.
#include "kivo/lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo/walker.hpp"
#include "temp_dir.hpp"

namespace kivo {
namespace {

using testing::TempDir;

// Folds two outcomes into one: a failed lookup and a lookup without a hit both return nullopt. The
// failure is still recorded by the expectation, so a caller that expects no hit cannot pass
// because of an error.
std::optional<SymbolHit> exact(const std::string& root, std::string_view symbol) {
  auto hit = lookup_symbol_static(root, symbol);
  EXPECT_TRUE(hit.ok()) << (hit.ok() ? "" : hit.error().display());
  return hit.ok() ? *hit : std::nullopt;
}

// The default limit is larger than the number of hits in these fixtures, so nothing is cut off
// unless a test passes its own limit.
std::vector<FuzzyHit> fuzzy(const std::string& root, std::string_view query, uint64_t limit = 50) {
  auto hits = lookup_symbol_fuzzy(root, query, limit);
  EXPECT_TRUE(hits.ok()) << (hits.ok() ? "" : hits.error().display());
  return hits.ok() ? *hits : std::vector<FuzzyHit>{};
}

// Joins the ranking fields into one text per hit, so a single comparison checks order, score,
// match type and kind. File and line are left out; tests that need them compare whole hits.
std::vector<std::string> ranked(const std::vector<FuzzyHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits)
    out.push_back(h.symbol + " " + std::to_string(h.score) + " " + h.match_type + " " + h.kind);
  return out;
}

TEST(ExactLookup, ByteForByteWithoutTrimming) {
  TempDir t;
  t.write("src/User.java", "public class User {\n  public User() {\n");
  const auto hit = exact(t.path(), "User");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (SymbolHit{"User", "src/User.java", 1, "public class User {", "class"}));
  for (const char* miss : {"user", " User", "User ", "", "Use", "Users", "User\n"})
    EXPECT_FALSE(exact(t.path(), miss)) << '"' << miss << '"';
}

TEST(ExactLookup, ClassBeatsMethodInAFileAndTheEarlierFileWins) {
  TempDir t;
  t.write("a/Thing.java", "  void Thing() {\nclass Thing {\n");
  t.write("b/Thing.java", "class Thing {\n");
  t.write("c/Run.java", "  void run() {\n");
  std::string first_dir;
  // Directory order is up to the file system, so the test asks the walk which of the two
  // directories comes first instead of assuming "a". The walk goes on to the end, and the check
  // for an empty first_dir keeps the first answer.
  walk_tree(t.path(), [&](const WalkEntry& e) {
    if (e.depth == 1 && (e.name == "a" || e.name == "b") && first_dir.empty())
      first_dir = std::string(e.name);
    return WalkControl::kContinue;
  });
  const auto hit = exact(t.path(), "Thing");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->file, first_dir + "/Thing.java");
  EXPECT_EQ(hit->kind, "class");
  EXPECT_EQ(hit->line, first_dir == "a" ? 2u : 1u);
  const auto method = exact(t.path(), "run");
  ASSERT_TRUE(method);
  // The signature comes back without the indentation the source line has.
  EXPECT_EQ(*method, (SymbolHit{"run", "c/Run.java", 1, "void run() {", "method"}));
}

TEST(Lookups, FailWithTheMapErrorEvenAfterAHit) {
  TempDir t;
  t.write("A.java", "class User {}\n");
  // The bytes C0 AF are an overlong form that UTF-8 forbids. The file lies several directories
  // down beside a valid A.java, so a lookup that stopped at its first hit could succeed and miss
  // the error.
  t.write("z/deep/er/Bad.java", "class Bad {} \xC0\xAF\n");
  auto e = lookup_symbol_static(t.path(), "User");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "stream did not contain valid UTF-8");
  auto f = lookup_symbol_fuzzy(t.path(), "user", 10);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().display(), "stream did not contain valid UTF-8");
}

TEST(FuzzyLookup, WorkedExampleScoresAndOrder) {
  TempDir t;
  t.write("x/AbstractUserRepository.java", "public abstract class AbstractUserRepository {\n");
  t.write("x/UsrConfig.java", "class UsrConfig {\n");
  t.write("y/Service.java",
          "public class UserService {\n"
          "  public User getUser(String id) {\n"
          "  private void useRecord(Record r) {\n");
  t.write("User.java", "public class User {\n");
  const auto hits = fuzzy(t.path(), " User ");
  // A prefix match scores 10000 and any other match 1000, each less the letters the name has
  // beyond the query. UserService has 11 letters against 4, giving 10000 - 7 = 9993;
  // AbstractUserRepository has 22, giving 1000 - 18 = 982, whatever the position of the match.
  // useRecord counts as a prefix match because its lowercase form begins with "user", while
  // UsrConfig does not match at all.
  EXPECT_EQ(ranked(hits), (std::vector<std::string>{
                              "User 10000 prefix class",
                              "useRecord 9995 prefix method",
                              "UserService 9993 prefix class",
                              "getUser 997 contains method",
                              "AbstractUserRepository 982 contains class",
                          }));
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[1], (FuzzyHit{"useRecord", "y/Service.java", 3,
                               "private void useRecord(Record r) {", "method", 9995, "prefix"}));
  // Letter case and white space around the query do not matter.
  for (const char* q : {"USER", "user", "\u3000uSeR\t"}) EXPECT_EQ(fuzzy(t.path(), q), hits) << q;
  // Limits: the best first; fewer hits than the limit are returned whole.
  EXPECT_EQ(ranked(fuzzy(t.path(), "user", 1)),
            (std::vector<std::string>{"User 10000 prefix class"}));
  // A limit equal to the number of hits must not drop the last one.
  EXPECT_EQ(fuzzy(t.path(), "user", 5), hits);
  EXPECT_EQ(fuzzy(t.path(), "user", 500), hits);
}

TEST(FuzzyLookup, BlankQueryNeverTouchesTheDisk) {
  TempDir t;
  t.write("Bad.java", "\xFF");  // would fail any lookup that reads the tree
  for (const char* q : {"", " ", "\t\u2003\n"}) {
    auto hits = lookup_symbol_fuzzy(t.path(), q, 10);
    ASSERT_TRUE(hits.ok()) << '"' << q << '"';
    EXPECT_TRUE(hits->empty());
  }
  // The counterpart to the loop: the same tree fails for a query that is not blank, which proves
  // the file really is unreadable and that the successes above came without reading it.
  EXPECT_FALSE(lookup_symbol_fuzzy(t.path(), "x", 10).ok());
}

TEST(FuzzyLookup, DedupeByFileNameAndKind) {
  TempDir t;
  t.write("a/Calc.java",
          "class Adder {\n  int add(int a) {\n  long add(long a) {\n  void add() {\n");
  t.write("b/Calc.java", "  int add(int a) {\nclass add {\n");
  // The three hits named add tie at 10000 and are expected by file, then by line; Adder has two
  // letters more, scores 9998 and comes last.
  const auto hits = fuzzy(t.path(), "add");
  std::vector<std::string> got;
  for (const auto& h : hits)
    got.push_back(h.symbol + "@" + h.file + ":" + std::to_string(h.line) + "/" + h.kind);
  // Overloads in one file: one hit, the first line. Same name in two files: two hits. A class
  // and a method of one name in one file: two hits.
  EXPECT_EQ(got,
            (std::vector<std::string>{"add@a/Calc.java:2/method", "add@b/Calc.java:1/method",
                                      "add@b/Calc.java:2/class", "Adder@a/Calc.java:1/class"}));
}

TEST(FuzzyLookup, QueryIsLowercasedTheUnicodeWay) {
  TempDir t;
  t.write("K.java", "class Kettle {\n  void parkCar() {\n  void run() {\n");
  // KELVIN SIGN lowercases to an ASCII k.
  EXPECT_EQ(ranked(fuzzy(t.path(), "\u212A")),
            (std::vector<std::string>{"Kettle 9995 prefix class", "parkCar 994 contains method"}));
  // Queries whose lowercase form is not ASCII cannot occur in an ASCII name.
  for (const char* q : {"\u00C9", "RUN\u00C9", "\u03A3"})
    EXPECT_TRUE(fuzzy(t.path(), q).empty()) << q;
}

TEST(FuzzyScore, PrefixContainsAndNoMatch) {
  struct Case {
    std::string name, query;
    std::optional<std::pair<std::string, int32_t>> want;
  };
  // The name has 10002 letters, so a query of one letter leaves 10001 over. That pushes both
  // scores below zero (-1 as a prefix, -9001 otherwise), and they must stay matches with no
  // clamping at zero.
  const std::string long_name = "a" + std::string(10001, 'b');
  const std::vector<Case> cases = {
      {"user", "user", {{"prefix", 10000}}},
      {"userservice", "user", {{"prefix", 9993}}},
      {"getuser", "user", {{"contains", 997}}},
      {"usrconfig", "user", std::nullopt},
      {"use", "user", std::nullopt},
      {long_name, "a", {{"prefix", -1}}},
      {long_name, "b", {{"contains", 1000 - 10001}}},
      {"xab", "ab", {{"contains", 999}}},
  };
  for (const auto& c : cases) {
    const auto got = score_fuzzy_match(c.name, c.query);
    // Stops the test when only one side has a value, so both can be dereferenced below. Names are
    // cut to 20 letters to keep the long one out of the messages.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name.substr(0, 20) << " / " << c.query;
    if (!got) continue;
    EXPECT_EQ(std::string(got->match_type), c.want->first) << c.name.substr(0, 20);
    EXPECT_EQ(got->score, c.want->second) << c.name.substr(0, 20);
  }
}

}  // namespace
}  // namespace kivo
