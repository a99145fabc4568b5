// The UTF-8 decoder and the White_Space trim built on it.
#include "kivo/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

TEST(Utf8Decoder, WellFormedAndIllFormedSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    char32_t expect;
    size_t expect_len;
  };
  // For ill-formed input expect_len counts the bytes that could still have begun a valid sequence,
  // and is at least 1: F0 9F 98 before an "a" gives 3, but E0 80 80 already fails at its second
  // byte and gives 1. That last literal is split because "\x98a" would be read as one hex escape.
  const std::vector<Case> cases = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2},
      {"three bytes", "\xE3\x80\x80", U'\u3000', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"lone continuation", "\x80", kReplacementCharacter, 1},
      {"overlong two bytes", "\xC0\xAF", kReplacementCharacter, 1},
      {"overlong three bytes", "\xE0\x80\x80", kReplacementCharacter, 1},
      {"surrogate", "\xED\xA0\x80", kReplacementCharacter, 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kReplacementCharacter, 1},
      {"cut short after two of three", "\xE3\x80", kReplacementCharacter, 2},
      {"cut short by an ASCII byte",
       "\xF0\x9F\x98"
       "a",
       kReplacementCharacter, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t len = 0;
    EXPECT_EQ(decode_utf8(c.bytes, 0, len), c.expect);
    EXPECT_EQ(len, c.expect_len);
  }
  // Stepping by the length walks any bytes to their end, one U+FFFD per ill-formed subpart.
  const std::string mixed = "a\xE3\x80\xFF\xC3\xA9";
  std::vector<char32_t> seen;
  // The decoder is called at 0, 1, 3 and 4: E3 80 is one cut-short subpart, FF another.
  for (size_t i = 0, len = 0; i < mixed.size(); i += len)
    seen.push_back(decode_utf8(mixed, i, len));
  EXPECT_EQ(seen,
            (std::vector<char32_t>{U'a', kReplacementCharacter, kReplacementCharacter, U'\u00E9'}));
}

TEST(Utf8Decoder, TrimStopsAtIllFormedBytes) {
  // U+3000 in front and U+202F behind are both multi-byte, so trimming must recognise whole
  // characters from either end.
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 x\t\xE2\x80\xAF"), "x");
  // The byte is kept as it was, not replaced by U+FFFD.
  EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");
  // A cut-short ideographic space is no space.
  EXPECT_EQ(trim_unicode_white_space("x\xE3\x80"), "x\xE3\x80");
}

}  // namespace
}  // namespace kivo
