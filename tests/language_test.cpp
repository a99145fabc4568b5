// Language detection: the payload's own choice, else a scan of the root for scripts.
#include "language.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kivo/json_reader.hpp"
#include "temp_dir.hpp"

namespace kivo::adapter {
namespace {

using kivo::testing::TempDir;

// The tree holds a script, so "java" or "kotlin" can only come from the payload. A blank or
// non-string value, a key in another case or a payload that is no object falls back to the scan.
// Only ASCII letters are lowered, so É keeps its case.
TEST(LanguageDetection, PayloadChoiceIsTrimmedAndAsciiLowered) {
  TempDir tree;
  tree.write("a.ts", "");  // detection would say typescript
  struct Case {
    const char* payload;
    const char* language;
  };
  const Case cases[] = {
      {R"({"language":" TypeScript "})", "typescript"},
      {R"({"language":"JAVA"})", "java"},
      {R"({"language":"JavaScript"})", "javascript"},
      {R"({"language":"\u3000Kotlin\n"})", "kotlin"},
      {R"({"language":"\u00c9LAN"})", "\u00c9lan"},
      {R"({"language":""})", "typescript"},
      {R"({"language":" \t\u3000"})", "typescript"},
      {R"({"language":7})", "typescript"},
      {R"({"language":null})", "typescript"},
      {R"({"Language":"java"})", "typescript"},
      {R"(["java"])", "typescript"},
  };
  for (const Case& c : cases) {
    auto payload = parse_json_document(c.payload);
    ASSERT_TRUE(payload.ok()) << c.payload;
    EXPECT_EQ(resolve_language(payload.value(), tree.path()), c.language) << c.payload;
  }
}

// Only the last extension counts: x.d.ts is a script and x.ts.bak is not, and a bare ".ts" is a
// name without an extension. With no script found the answer is java.
TEST(LanguageDetection, ScriptExtensionsAreExactAndCaseSensitive) {
  struct Case {
    const char* file;
    const char* language;
  };
  const Case cases[] = {
      {"src/x.ts", "typescript"},
      {"src/x.tsx", "typescript"},
      {"x.js", "typescript"},
      {"a/b/c/x.jsx", "typescript"},
      {"x.d.ts", "typescript"},
      {"a.TS", "java"},
      {"x.mjs", "java"},
      {"x.cts", "java"},
      {".ts", "java"},
      {"ts", "java"},
      {"x.ts.bak", "java"},
      {"Main.java", "java"},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps an earlier script from deciding a later one.
    TempDir tree;
    tree.write(c.file, "");
    EXPECT_EQ(resolve_language(Json::object(), tree.path()), c.language) << c.file;
  }
}

TEST(LanguageDetection, UnreadablePartsAreSkipped) {
  TempDir tree;
  EXPECT_EQ(resolve_language(Json::object(), tree.sub("missing")), "java");
  EXPECT_EQ(resolve_language(Json::object(), tree.write("a.ts", "")), "java");
  tree.mkdir("dir.ts");  // a directory is never a script
  // The directory itself is the root here; scanning tree.path() would find a.ts.
  EXPECT_EQ(resolve_language(Json::object(), tree.sub("dir.ts")), "java");

  TempDir cyclic;
  cyclic.write("deep/Main.java", "");
  // The target is relative to the link's own directory, so deep/up leads back to the root. The
  // scan must end despite both cycles.
  ASSERT_EQ(::symlink("..", cyclic.sub("deep/up").c_str()), 0);
  ASSERT_EQ(::symlink(".", cyclic.sub("self").c_str()), 0);
  EXPECT_EQ(resolve_language(Json::object(), cyclic.path()), "java");
  // Scripts behind a link to a directory count.
  TempDir scripts;
  scripts.write("lib/index.js", "");
  ASSERT_EQ(::symlink(scripts.sub("lib").c_str(), cyclic.sub("deep/lib").c_str()), 0);
  EXPECT_EQ(resolve_language(Json::object(), cyclic.path()), "typescript");
}

TEST(LanguageDetection, UnlistableDirectoryDoesNotHideScriptsElsewhere) {
  TempDir tree;
  // Permission bits do not stop root: hand the tree to an ordinary user and become it for
  // the rest of this process.
  if (::geteuid() == 0) {
    // Ownership goes first, since an ordinary user cannot give files away.
    ASSERT_EQ(::chown(tree.path().c_str(), 65534, 65534), 0);
    // The group must change before the user: after setresuid the process lacks the privilege to do
    // it.
    ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
  }
  // Written after the switch, these files belong to the current user, who may then change their
  // modes.
  tree.write("locked/Hidden.java", "");
  tree.write("open/app.js", "");
  ASSERT_EQ(::chmod(tree.sub("locked").c_str(), 0), 0);
  EXPECT_EQ(resolve_language(Json::object(), tree.path()), "typescript");
  // With mode 0 even the owner cannot list or empty the directory, so access is restored before
  // the tree goes out of scope.
  ASSERT_EQ(::chmod(tree.sub("locked").c_str(), 0755), 0);
}

}  // namespace
}  // namespace kivo::adapter
