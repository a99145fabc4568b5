// The line regex wrapper: Unicode white space and word boundary, leftmost-first groups, ends.
#include "kivo/line_regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

LineRegex compiled(std::string_view pattern) {
  auto re = LineRegex::compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern << ": " << (re.ok() ? "" : re.error().display());
  return std::move(re).value();
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

TEST(LineRegex, WhiteSpaceClassIsExactlyUnicodeWhiteSpace) {
  const auto re = compiled(R"(a\sb)");
  const auto in_class = compiled(R"(a[\s,]+b)");
  const auto negated = compiled(R"(a\Sb)");
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) {
    const std::string text = "a" + utf8(c) + "b";
    EXPECT_TRUE(re.full_match(text, {})) << std::hex << static_cast<uint32_t>(c);
    EXPECT_TRUE(in_class.full_match("a," + utf8(c) + "b", {}))
        << std::hex << static_cast<uint32_t>(c);
    EXPECT_FALSE(negated.full_match(text, {})) << std::hex << static_cast<uint32_t>(c);
  }
  // Look-alikes that are not White_Space.
  const char32_t not_white[] = {0x200B, 0x180E, 0xFEFF, 0x2060, 0x1C, 0x1F, 'x'};
  for (char32_t c : not_white) {
    const std::string text = "a" + utf8(c) + "b";
    EXPECT_FALSE(re.full_match(text, {})) << std::hex << static_cast<uint32_t>(c);
    EXPECT_TRUE(negated.full_match(text, {})) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(LineRegex, LeadingWordBoundaryIsUnicode) {
  const auto re = compiled(R"(\b(class)\s+([A-Za-z_]+))");
  struct Case {
    std::string before;
    bool boundary;
  };
  const std::vector<Case> cases = {
      {"", true},        {" ", true},  {"-", true},  {"(", true},
      {"x", false},      {"_", false}, {"9", false}, {"\u00E9", false},  // é, a letter
      {"\u0301", false},                                                 // combining acute, a mark
      {"\u0661", false},                                                 // Arabic-Indic digit one
      {"\u2160", false},  // Roman numeral one, a letter number
      {"\u24D0", false},  // circled small a: alphabetic though a symbol
      {"\u200D", false},  // zero width joiner
      {"\u203F", false},  // undertie, connector punctuation
      {"\u00B2", true},   // superscript two: a number but no decimal digit
      {"\u00B7", true},   // middle dot
      {"\u3000", true},   // ideographic space
  };
  std::string_view groups[3];
  std::string_view whole[1];
  for (const auto& c : cases) {
    // At the start of the text and after other text: the boundary char is eaten either way.
    for (const std::string lead : {"", "ab "}) {
      const std::string text = lead + c.before + "class Foo";
      EXPECT_EQ(re.search(text, groups), c.boundary) << text;
      // Only the whole match asked for takes the engine's cheaper road: same answer.
      EXPECT_EQ(re.search(text, whole), c.boundary) << text;
      EXPECT_EQ(re.search(text, {}), c.boundary) << text;
      if (!c.boundary) continue;
      EXPECT_EQ(groups[0], "class Foo") << text;
      EXPECT_EQ(groups[1], "class") << text;
      EXPECT_EQ(groups[2], "Foo") << text;
      EXPECT_EQ(whole[0], "class Foo") << text;
    }
  }
  // A boundary inside the text is found past a non-boundary occurrence.
  ASSERT_TRUE(re.search("subclass X; class Y", groups));
  EXPECT_EQ(groups[2], "Y");
  EXPECT_EQ(re.group_count(), 2);
  // Anchored, the boundary is the start itself: nothing may be eaten before it.
  EXPECT_TRUE(re.full_match("class Foo", groups));
  EXPECT_FALSE(re.full_match("-class Foo", groups));
}

TEST(LineRegex, LeftmostFirstGroupsAndUnsetGroups) {
  const auto re = compiled(R"((a|ab)(c|bcd)(d*))");
  std::string_view g[4];
  ASSERT_TRUE(re.full_match("abcd", g));
  EXPECT_EQ(g[1], "a");
  EXPECT_EQ(g[2], "bcd");
  EXPECT_EQ(g[3], "");
  EXPECT_NE(g[3].data(), nullptr);  // took part, matched empty

  const auto optional = compiled(R"(^(x)?(y))");
  std::string_view o[3];
  ASSERT_TRUE(optional.search("y", o));
  EXPECT_EQ(o[1].data(), nullptr);  // took no part
  EXPECT_EQ(o[2], "y");

  // Asking for more groups than exist leaves the extra slots empty instead of failing.
  std::string_view extra[6];
  ASSERT_TRUE(optional.search("xy", extra));
  EXPECT_EQ(extra[1], "x");
  EXPECT_EQ(extra[4].data(), nullptr);
}

TEST(LineRegex, AnchorsMatchOnlyAtTheEndsOfTheText) {
  EXPECT_FALSE(compiled("^b$").search("a\nb", {}));
  EXPECT_FALSE(compiled("a$").search("a\n", {}));
  EXPECT_TRUE(compiled("a$").search("ba", {}));
  EXPECT_FALSE(compiled("^b").search("ab", {}));
  const auto abc = compiled("abc");
  EXPECT_TRUE(abc.search("xabcx", {}));
  EXPECT_FALSE(abc.full_match("xabcx", {}));
  EXPECT_TRUE(abc.full_match("abc", {}));
}

TEST(LineRegex, TranslationAndCompileErrors) {
  EXPECT_FALSE(LineRegex::compile("(").ok());
  EXPECT_FALSE(LineRegex::compile(R"(a\b)").ok());
  EXPECT_FALSE(LineRegex::compile(R"(a\B)").ok());
  EXPECT_FALSE(LineRegex::compile(R"([\S])").ok());
  EXPECT_FALSE(LineRegex::compile("a\\").ok());
  // "]" first in a class and escaped brackets stay literal; "\s" in such a class still expands.
  const auto re = compiled(R"([]\s]+\[x\])");
  EXPECT_TRUE(re.full_match("] \u3000][x]", {}));
  auto t = translate_line_pattern(R"([A-Z\]]\d)");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, R"([A-Z\]]\d)");
}

}  // namespace
}  // namespace kivo
