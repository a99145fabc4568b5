// Source files by name: Java sources in either letter-case rule, and scripts.
#include "kivo/source_files.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kivo {
namespace {

TEST(SourceFileNames, JavaAndScriptNames) {
  struct Case {
    std::string_view name;
    bool java_exact;
    bool java_any;
    std::string_view language_id;
  };
  // Only the last extension counts: "a.d.ts" is TypeScript and "A.java.bak" is not Java. Script
  // extensions have no case-insensitive form here, so "App.TS" gets no language id, while "A.JAVA"
  // passes under kAny.
  const std::vector<Case> cases = {
      {"A.java", true, true, ""},
      {"A.JAVA", false, true, ""},
      {"A.Java", false, true, ""},
      {".java", false, false, ""},  // a hidden file without an extension
      {"A.javax", false, false, ""},
      {"A.java.bak", false, false, ""},
      {"java", false, false, ""},
      {"a.ts", false, false, "typescript"},
      {"a.tsx", false, false, "typescriptreact"},
      {"a.js", false, false, "javascript"},
      {"a.jsx", false, false, "javascriptreact"},
      {"App.TS", false, false, ""},
      {"a.d.ts", false, false, "typescript"},
      {".ts", false, false, ""},
      {"a.mjs", false, false, ""},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the four checks below do not print it themselves.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_java_file_name(c.name, LetterCase::kExact), c.java_exact);
    EXPECT_EQ(is_java_file_name(c.name, LetterCase::kAny), c.java_any);
    EXPECT_EQ(script_language_id(c.name), c.language_id);
    // Ties the two script functions together: a name has a script extension exactly when it gets a
    // language id.
    EXPECT_EQ(has_script_extension(c.name), !c.language_id.empty());
  }
}

}  // namespace
}  // namespace kivo
