// The Java source index: what the two patterns find on a line, the line rules, which files
// are read, relative paths, failures, and the cost of hostile lines.
#include "kivo/repo_map.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo/walker.hpp"
#include "temp_dir.hpp"

namespace kivo {
namespace {

using testing::TempDir;

// Checks the Java index at two levels. Line tests pass text through one shared indexer, built on
// first use and kept for the whole run, and look at the names, signatures and line numbers it
// collects. Tree tests write small source trees into temporary directories, build a repo map from
// them and compare the paths, the order and the errors. In between, generated lines hold the
// indexer against the regex engine's own groups, and lines of about 1 MB hold it to a time limit.
const JavaSourceIndexer& indexer() {
  static const JavaSourceIndexer instance = [] {
    auto made = JavaSourceIndexer::create();
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }();
  return instance;
}

// Starts from an empty result each time, so counts and names come from this text alone.
FileSymbols index_text(std::string_view text) {
  FileSymbols out;
  indexer().index(text, out);
  return out;
}

// Keeps the order and the duplicates, so a test can tell two overloads from one.
std::vector<std::string> names(const std::vector<SymbolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

using Names = std::vector<std::string>;

// The lengths catch an edit that makes a pattern longer or shorter, but not one that swaps
// characters. Keywords must match whole and in lower case: "iff" and "If" are ordinary names.
TEST(JavaPatterns, PatternConstantsAreTheDocumentedOnes) {
  EXPECT_EQ(JAVA_CLASS_PATTERN.size(), 51u);
  EXPECT_EQ(JAVA_METHOD_PATTERN.size(), 120u);
  for (const char* k : {"if", "for", "while", "catch", "switch"})
    EXPECT_TRUE(is_control_keyword(k));
  for (const char* k : {"If", "do", "try", "iff", ""}) EXPECT_FALSE(is_control_keyword(k)) << k;
}

// The two patterns work differently. The class pattern is searched for anywhere in the line and
// gives at most one name, even from a comment. The method pattern must cover the whole line, so
// anything it does not allow before the head or after the brace loses the method.
TEST(JavaPatterns, WhatOneLineGives) {
  struct Case {
    std::string line;
    Names classes;
    Names methods;
  };
  // A method needs a word before its name: "Widget() {" gives nothing, while "new Thread() {"
  // gives Thread because "new" fills that place. In "else if (ready) {" the name would be "if",
  // which the keyword check drops. Text between the closing parenthesis and the brace, such as a
  // throws clause, prevents a match, and so does a closing parenthesis inside the parameters.
  const std::vector<Case> cases = {
      {"public class Box<T> extends Base {", {"Box"}, {}},
      {"class A { class B {} }", {"A"}, {}},
      {"public @interface Marker {", {"Marker"}, {}},
      {"public interface Shape {", {"Shape"}, {}},
      {"enum Color { RED, GREEN }", {"Color"}, {}},
      {"// this class handles parsing", {"handles"}, {}},
      {"subclass Foo {", {}, {}},
      {"class\u00A0Foo {", {"Foo"}, {}},  // no-break space is white space
      {"class\u200BFoo {", {}, {}},       // zero width space is not
      {"\u00E9class Foo {", {}, {}},      // no word boundary after a letter
      {"-class Foo {", {"Foo"}, {}},
      {"public static void main(String[] args) {", {}, {"main"}},
      {"Map<String, List<Integer>> build(Config c) {", {}, {"build"}},
      {"public <T> List<T> wrap(T t) {", {}, {"wrap"}},
      {"public synchronized void run() {", {}, {"run"}},
      {"\t  private static final int compute(int a, int b)   {   ", {}, {"compute"}},
      {"void f() {\u3000", {}, {"f"}},  // Unicode white space after the brace
      {"\u2003void f()\u00A0{\u2003\u3000", {}, {"f"}},
      {"void f() {\u00E9", {}, {}},
      {"void f\u3000() {", {}, {"f"}},
      {"public Widget() {", {}, {"Widget"}},
      {"Widget() {", {}, {}},
      {"new Thread() {", {}, {"Thread"}},
      {"void run() throws IOException {", {}, {}},
      {"@Override public void run() {", {}, {}},
      {"public void run()", {}, {}},
      {"void run() { }", {}, {}},
      {"void run(int x) {}", {}, {}},
      {"else if (ready) {", {}, {}},
      {"} else if (ready) {", {}, {}},
      {"x catch (Exception e) {", {}, {}},
      {"for (int i = 0; i < n; i++) {", {}, {}},
      {"void run(String s = \")\") {", {}, {}},
      {"public class Main { public static void main(String[] a) {", {"Main"}, {}},
      // One line, both a class and a method, with the same line and signature.
      {"interface Shape() {", {"Shape"}, {"Shape"}},
      {"", {}, {}},
  };
  // Both lists are compared for each case, so a line meant for one pattern also proves that the
  // other stays silent.
  for (const auto& c : cases) {
    const auto got = index_text(c.line);
    EXPECT_EQ(names(got.classes), c.classes) << c.line;
    EXPECT_EQ(names(got.methods), c.methods) << c.line;
  }
}

// The index reads the names off the match rather than asking the engine for groups; over many
// generated lines that must give exactly the engine's group 2 and group 4.
TEST(JavaPatterns, NamesAreTheEnginesOwnGroups) {
  auto class_re = LineRegex::compile(JAVA_CLASS_PATTERN);
  auto method_re = LineRegex::compile(JAVA_METHOD_PATTERN);
  ASSERT_TRUE(class_re.ok() && method_re.ok());
  // Includes near misses on purpose: "subclass" and "e1num" resemble keywords, "9abc" begins with
  // a digit, and some tokens are lone brackets.
  const std::vector<std::string> tokens = {
      "public", "static", "private", "protected", "class", "interface", "enum",
      "void",   "int",    "List<T>", "Map<K, V>", "a,b",   "[]",        "?",
      "x",      "Foo_1",  "_",       "9abc",      "(",     ")",         "(int a)",
      "()",     "{",      "}",       "if",        "for",   "@",         "-",
      "\u00E9", "=",      ";",       "<",         ">",     "subclass",  "e1num"};
  const std::vector<std::string> gaps = {" ", "", "  ", "\t", "\u3000", "\u00A0", "\u200B"};
  // The fixed seed makes each run of a build see the same lines, so a failure can be repeated. The
  // step is a linear congruential generator modulo 2^64; its low bits repeat quickly, so the
  // result is taken from bit 33 upwards. The list size n must not be zero.
  uint64_t seed = 42;
  auto next = [&](size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % n);
  };
  size_t classes = 0, methods = 0;
  // "a)" and the quoted parenthesis close the list too early, and "(" opens a second one; these
  // are the places where a shortcut for finding the name could differ from the engine.
  const std::vector<std::string> params = {"", "int a", "a)", "(", "x, y", "String s = \")\""};
  auto pick = [&](const std::vector<std::string>& from) { return from[next(from.size())]; };
  for (int i = 0; i < 40000; ++i) {
    std::string line = pick(gaps);
    // Odd rounds build free token lines and even rounds build method heads, 20000 of each. Free
    // tokens alone would seldom form a whole head.
    if (i % 2) {
      // Free token soup.
      const size_t count = 1 + next(8);
      for (size_t k = 0; k < count; ++k) line += pick(tokens) + pick(gaps);
      // About half of these lines end in a brace, followed by one space, nothing or two spaces,
      // the first three gaps.
      if (next(2)) line += "{" + gaps[next(3)];
    } else {
      // Shaped like a method head, with any token in any place.
      const size_t words = 1 + next(3);
      for (size_t k = 0; k < words; ++k) line += pick(tokens) + pick(gaps);
      line += pick(tokens) + pick(gaps) + "(" + pick(params) + ")" + pick(gaps) + "{" + pick(gaps);
    }

    // The class search needs slots 0 to 2 and the method match needs up to slot 5. Both write to
    // the same array, so the class name is copied out before the second match overwrites it.
    std::string_view g[6];
    Names want_classes, want_methods;
    if (class_re->search(line, std::span(g, 3))) want_classes.push_back(std::string(g[2]));
    // The pattern itself accepts names such as "if", so the keyword check is repeated here to get
    // the list the indexer should give.
    if (method_re->full_match(line, std::span(g, 6)) && !is_control_keyword(g[4]))
      want_methods.push_back(std::string(g[4]));
    const auto got = index_text(line);
    // Stops at the first difference, so one mistake does not print thousands of failures.
    ASSERT_EQ(names(got.classes), want_classes) << line;
    ASSERT_EQ(names(got.methods), want_methods) << line;
    classes += want_classes.size();
    methods += want_methods.size();
  }
  // The generator must reach both patterns often enough to mean something.
  EXPECT_GT(classes, 2000u);
  // Without these floors a generator that never formed a match would pass by comparing empty
  // lists.
  EXPECT_GT(methods, 500u);
}

TEST(JavaPatterns, SignaturesAreTrimmedLinesAndLinesCountFromOne) {
  const auto got = index_text(
      "package x;\n"
      "\n"
      "\u3000public class A {\t\n"
      "  void add(int a) {\n"
      "  void add(long a) {\n"
      "class B\rclass C\n"  // a lone CR is no line break
      "  int last() {");    // a last line without "\n"
  // The sizes are asserted, not merely expected, because the indexing below would run past the end
  // of a shorter list.
  ASSERT_EQ(got.classes.size(), 2u);
  EXPECT_EQ(got.classes[0], (SymbolDef{"A", "public class A {", 3}));
  EXPECT_EQ(got.classes[1], (SymbolDef{"B", "class B\rclass C", 6}));
  ASSERT_EQ(got.methods.size(), 3u);
  EXPECT_EQ(got.methods[0], (SymbolDef{"add", "void add(int a) {", 4}));
  EXPECT_EQ(got.methods[1], (SymbolDef{"add", "void add(long a) {", 5}));
  EXPECT_EQ(got.methods[2], (SymbolDef{"last", "int last() {", 7}));
}

// The CR before each line break is trailing white space, so it must disappear from the signature
// and not stop a method from matching. The results are compared whole: names, signatures and line
// numbers.
TEST(JavaPatterns, CrLfGivesTheSameAsLf) {
  const std::string lf =
      "public class A {\n  public void run() {\n  }\n\n  static int f(int x) {  \n}\n";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const auto a = index_text(lf);
  const auto b = index_text(crlf);
  EXPECT_EQ(a, b);
  EXPECT_EQ(names(a.methods), (Names{"run", "f"}));
}

TEST(JavaPatterns, ByteOrderMarkStaysInTheFirstLine) {
  // The mark is not white space, so its three bytes stay in the signature. The class is still
  // found, since its search may begin anywhere. A method must match from the start of the line, so
  // of the two equal heads below only the second counts.
  const auto cls = index_text("\xEF\xBB\xBFpublic class A {\n");
  ASSERT_EQ(cls.classes.size(), 1u);
  EXPECT_EQ(cls.classes[0].signature, "\xEF\xBB\xBFpublic class A {");
  EXPECT_TRUE(index_text("\xEF\xBB\xBFvoid run() {\nvoid run() {\n").methods.size() == 1);
}

// Sanitizers slow our own code several times over; the bound is for the real build.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kHostileLineBudgetMs = 2000;
#else
// Milliseconds allowed for each case by itself, not for all of them together.
constexpr long kHostileLineBudgetMs = 250;
#endif

// 1 MB lines of the kinds that make backtracking engines or per-line rescans slow.
TEST(JavaPatterns, HostileLongLinesAreIndexedQuickly) {
  constexpr size_t kSize = 1 << 20;
  // Appends whole units until the size is reached, so the text may run over by less than one unit
  // and never ends in a broken one.
  auto repeat = [&](std::string_view unit) {
    std::string s;
    while (s.size() < kSize) s.append(unit);
    return s;
  };
  constexpr std::string_view kShortUnit = "class A {}\nvoid f() {\n";
  // The unit has 22 bytes, so 47663 copies are needed to pass 1048576 bytes. Each copy holds one
  // class line and one method line, hence the same number is expected for both.
  const size_t kShortUnits = repeat(kShortUnit).size() / kShortUnit.size();
  struct Case {
    std::string name;
    std::string line;
    size_t classes, methods;
  };
  // The lines are built before the clock starts. Many come close to a match and fail late, as with
  // a million bytes of words and no parenthesis, where an engine that retries from each word would
  // take quadratic time. Others do match, so giving up early on long lines would fail the counts.
  const std::vector<Case> cases = {
      {"words, no parenthesis", repeat("a "), 0, 0},
      {"words then a head", repeat("a ") + "b() {", 0, 1},
      {"words, a parenthesis, a brace", repeat("a ") + "( {", 0, 0},
      {"parentheses and a brace", repeat("(") + "{", 0, 0},
      {"spaces in a parameter list", "void f(" + repeat(" ") + ") {", 0, 1},
      {"keywords naming keywords", repeat("class "), 1, 0},
      {"a keyword at the very end", repeat("a ") + "class X", 1, 0},
      {"ideographic spaces", repeat("\u3000") + "x", 0, 0},
      {"many classes", repeat("class A "), 1, 0},
      {"almost a head", repeat("a<b, c> ") + "(", 0, 0},
      {"many short lines", repeat(kShortUnit), kShortUnits, kShortUnits},
  };
  for (const auto& c : cases) {
    // A steady clock cannot jump when the system time is set. If this test runs alone, the first
    // case also pays for creating the shared indexer.
    const auto start = std::chrono::steady_clock::now();
    const auto got = index_text(c.line);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_LT(ms, kHostileLineBudgetMs) << c.name;
    EXPECT_EQ(got.classes.size(), c.classes) << c.name;
    EXPECT_EQ(got.methods.size(), c.methods) << c.name;
  }
}

// --- the map over a tree ---

RepoMap map_of(const std::string& root) {
  // A failure is recorded with the error text and an empty map is returned, so the caller goes on.
  // Tests that index into the files must therefore assert the size first.
  auto map = build_java_repo_map(root);
  EXPECT_TRUE(map.ok()) << (map.ok() ? "" : map.error().display());
  return map.ok() ? std::move(map).value() : RepoMap{};
}

// Sorted because directories list their entries in no fixed order; the test of the walk order
// reads the files directly instead.
std::vector<std::string> file_paths(const RepoMap& map) {
  std::vector<std::string> out;
  for (const auto& f : map.files) out.push_back(f.path);
  std::sort(out.begin(), out.end());
  return out;
}

// A root that does not exist is no error. The map repeats the root exactly as given, with its
// trailing slash.
TEST(RepoMap, MissingRootGivesAnEmptyMapWithTheRootText) {
  TempDir t;
  const auto map = map_of(t.sub("missing/"));
  EXPECT_EQ(map.root, t.sub("missing/"));
  EXPECT_EQ(map.language, "java");
  EXPECT_TRUE(map.files.empty());
}

// The path of a file is what remains after the root is taken off, and here nothing remains. A
// caller that joins root and path must allow for the empty part.
TEST(RepoMap, RootThatIsAJavaFileHasAnEmptyPath) {
  TempDir t;
  const auto file = t.write("A.java", "class A {}\n");
  const auto map = map_of(file);
  ASSERT_EQ(map.files.size(), 1u);
  EXPECT_EQ(map.files[0].path, "");
  EXPECT_EQ(map.root, file);
}

TEST(RepoMap, SelectsRegularJavaFilesThroughLinks) {
  TempDir t;
  t.write("src/Main.java", "class Main {}\n");
  t.write("src/Upper.JAVA", "class Upper {}\n");
  t.write("src/.java", "class Dot {}\n");
  t.write("src/java", "class NoDot {}\n");
  t.write("src/Main.java.bak", "class Bak {}\n");
  t.write("Dir.java/Inner.java", "class Inner {}\n");  // a directory named like a source
  t.write("outside/Target.txt", "class Linked {}\n");
  t.write("outside/Hidden.java", "class Behind {}\n");
  t.write("src/Empty.java", "// nothing here\n");
  std::filesystem::create_symlink(t.sub("outside/Target.txt"), t.sub("src/Link.java"));
  std::filesystem::create_symlink(t.sub("nowhere"), t.sub("src/Dangling.java"));
  std::filesystem::create_directory_symlink(t.sub("outside"), t.sub("src/dirlink"));
  std::filesystem::create_directory_symlink(t.sub("outside"), t.sub("src/DirLink.java"));
  // Opening a pipe for reading waits for a writer, so choosing by name alone would hang here.
  ASSERT_EQ(::mkfifo(t.sub("src/Pipe.java").c_str(), 0644), 0);  // must not block the walk
  const auto map = map_of(t.path());
  std::vector<std::string> found;
  for (const auto& f : map.files)
    for (const auto& c : f.classes) found.push_back(f.path + ":" + c.name);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Names{"Dir.java/Inner.java:Inner", "outside/Hidden.java:Behind",
                          "src/Link.java:Linked", "src/Main.java:Main"}));
}

// Files 0, 4 and 8 of the twelve hold only a comment, so nine remain. A file without definitions
// must be left out altogether, not listed with empty lists.
TEST(RepoMap, FilesComeInWalkOrderAndLeaveNoTraceWithoutDefinitions) {
  TempDir t;
  for (int i = 0; i < 12; ++i)
    t.write("p" + std::to_string(i % 3) + "/F" + std::to_string(i) + ".java",
            i % 4 == 0 ? "// none\n" : "class F" + std::to_string(i) + " {}\n");
  std::vector<std::string> walk_order;
  // The walker supplies the expected order, since the listing order depends on the file system.
  // Both walks run over an unchanged tree, so they can be compared without sorting.
  walk_tree(t.path(), [&](const WalkEntry& e) {
    if (e.is_file) {
      const auto text = testing::read_file(e.path);
      // The prefix length plus one removes the root and the slash after it.
      if (text.find("class") != std::string::npos)
        walk_order.push_back(e.path.substr(t.path().size() + 1));
    }
    return WalkControl::kContinue;
  });
  const auto map = map_of(t.path());
  std::vector<std::string> got;
  for (const auto& f : map.files) got.push_back(f.path);
  EXPECT_EQ(got, walk_order);
  EXPECT_EQ(got.size(), 9u);
}

// Doubled slashes and "." in the root must not leak into the file paths: the root ending in
// "//proj///src" still gives "A.java". The map's own root keeps that spelling unchanged.
TEST(RepoMap, RelativePathsDropTheRootByComponent) {
  TempDir t;
  t.write("proj/src/A.java", "class A {}\n");
  struct Case {
    std::string root;
    std::string path;
  };
  const std::vector<Case> cases = {
      {t.sub("proj"), "src/A.java"},   {t.sub("proj/"), "src/A.java"},
      {t.sub("proj//"), "src/A.java"}, {t.sub("proj/./"), "src/A.java"},
      {t.sub("proj/src"), "A.java"},   {t.path() + "//proj///src", "A.java"},
  };
  for (const auto& c : cases) {
    const auto map = map_of(c.root);
    ASSERT_EQ(map.files.size(), 1u) << c.root;
    EXPECT_EQ(map.files[0].path, c.path) << c.root;
    EXPECT_EQ(map.root, c.root);
  }
}

TEST(RepoMap, RelativeRootsResolveAgainstTheWorkingDirectory) {
  TempDir t;
  t.write("src/A.java", "class A {}\n");
  // The working directory belongs to the whole process, so it is put back before the checks. The
  // three maps must be built while it points at the temporary tree.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  const auto dot = map_of(".");
  const auto dot_src = map_of("./src");
  const auto src = map_of("src");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(file_paths(dot), Names{"src/A.java"});
  EXPECT_EQ(file_paths(dot_src), Names{"A.java"});
  EXPECT_EQ(file_paths(src), Names{"A.java"});
  EXPECT_EQ(dot.root, ".");
}

// There is no partial result: thirty good files do not save the call from one bad file, wherever
// the walk meets it. The surrogate case has well-formed lead and continuation bytes, but ED A0 80
// would decode to U+D800, which UTF-8 forbids.
TEST(RepoMap, OneBadFileFailsTheWholeCall) {
  struct Case {
    std::string name;
    std::string content;
  };
  // Invalid UTF-8 at the start, in the middle, and as a truncated sequence at the very end.
  const std::vector<Case> cases = {{"start",
                                    "\xFF"
                                    "class A {}"},
                                   {"middle", "class A {}\n// caf\xC3\x28\n"},
                                   {"end", "class A {}\n\xE2\x82"},
                                   {"surrogate", "class A {} // \xED\xA0\x80\n"}};
  // Each case gets its own directory, so exactly one bad file is present and the error can come
  // from nowhere else.
  for (const auto& c : cases) {
    TempDir t;
    for (int i = 0; i < 30; ++i) t.write("ok/F" + std::to_string(i) + ".java", "class F {}\n");
    t.write("bad/Bad.java", c.content);
    auto map = build_java_repo_map(t.path());
    ASSERT_FALSE(map.ok()) << c.name;
    EXPECT_EQ(map.error().display(), "stream did not contain valid UTF-8") << c.name;
  }
  // Invalid bytes in a file that is not selected do not matter.
  TempDir t;
  t.write("A.java", "class A {}\n");
  t.write("B.JAVA", "\xFF");
  EXPECT_TRUE(build_java_repo_map(t.path()).ok());
}

TEST(RepoMap, UnreadableSourceFailsWithTheSystemText) {
  TempDir t;
  t.write("A.java", "class A {}\n");
  // Regular by its metadata, but reading it fails: works whoever runs the test.
  std::filesystem::create_symlink("/proc/self/mem", t.sub("Mem.java"));
  // The error must carry both the system's text and its number, 5 for EIO, and the readable A.java
  // next to it does not turn the failure into a partial map.
  auto map = build_java_repo_map(t.path());
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error().display(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace kivo
