// The compact writer's escaping and number forms, and the strict reader's messages and
// positions, pinned as tables.
#include "kivo/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kivo/json_reader.hpp"

namespace kivo {
namespace {

TEST(JsonWriter, EscapesExactlyTheControlBytesQuoteAndBackslash) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b\x1b", "\"\\u000b\\u001b\""},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, NumbersAndCompactForm) {
  // The two integer extremes must never pass through a double: 2^64-1 has no exact double and
  // would come out as 18446744073709551616.
  EXPECT_EQ(to_json_text(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_json_text(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_json_text(Json(0u)), "0");
  EXPECT_EQ(to_json_text(Json(-3)), "-3");
  EXPECT_EQ(to_json_text(Json(1.5)), "1.5");
  // A float with a whole value keeps its ".0", so the text still differs from the integer 1; the
  // next line pins the sign of negative zero in the same way.
  EXPECT_EQ(to_json_text(Json(1.0)), "1.0");
  EXPECT_EQ(to_json_text(Json(-0.0)), "-0.0");
  EXPECT_EQ(to_json_text(Json(0.1)), "0.1");
  EXPECT_EQ(to_json_text(Json(1e100)), "1e100");
  EXPECT_EQ(to_json_text(Json(1.5e-7)), "1.5e-7");
  // JSON has no literal for infinity or NaN, so both are written as null and cannot be read back
  // as numbers.
  EXPECT_EQ(to_json_text(Json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(to_json_text(Json(std::nan(""))), "null");
  // Keys come out in byte order whatever the insertion order; nothing is spaced.
  Json obj = Json::object();
  // The first bytes of the four keys are 0x62, 0x42, 0x61 and 0xc3 in insertion order. Sorted as
  // unsigned bytes, "B" leads and the UTF-8 key comes last; a signed comparison would put it
  // first.
  obj["b"] = Json::array({1, true, nullptr});
  obj["B"] = "x";
  obj["a_"] = Json::object();
  obj["\xc3\xa9"] = 1;
  EXPECT_EQ(to_json_text(obj), "{\"B\":\"x\",\"a_\":{},\"b\":[1,true,null],\"\xc3\xa9\":1}");
}

// The values include the smallest subnormal (5e-324) and the largest finite double. The comparison
// is exact, so a formatter that drops one needed digit fails.
TEST(JsonWriter, FloatsReadBackExactly) {
  for (double d : {0.1, 1.0 / 3, 123456789.125, 5e-324, 1.7976931348623157e308, 1e21, 1e-7}) {
    auto back = parse_json_document(format_float(d));
    ASSERT_TRUE(back.ok()) << format_float(d);
    EXPECT_EQ(back->get<double>(), d) << format_float(d);
  }
}

TEST(JsonReader, ValuesKeepTheirKinds) {
  // The document starts and ends with a space, so white space around the top-level value must be
  // accepted too.
  auto v = parse_json_document(
      " {\"u\":18446744073709551615,\"i\":-9223372036854775808,\"big\":18446744073709551616,"
      "\"neg0\":-0,\"f\":2.5e1,\"s\":\"\\u00e9\\ud83d\\ude00\\/\",\"a\":1,\"a\":2,\"n\":null} ");
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  // This is the smallest int64 value, which must stay a signed integer instead of falling to a
  // float.
  EXPECT_TRUE((*v)["i"].is_number_integer() && !(*v)["i"].is_number_unsigned());
  // 18446744073709551616 is one past the uint64 maximum, so it becomes a float and is not refused.
  EXPECT_TRUE((*v)["big"].is_number_float());
  // An integer zero has no sign to keep, so -0 is read as a float.
  EXPECT_TRUE((*v)["neg0"].is_number_float());
  EXPECT_EQ((*v)["f"].get<double>(), 25.0);
  EXPECT_EQ((*v)["s"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ((*v)["a"].get<int>(), 2);  // the later member wins
  EXPECT_TRUE((*v)["n"].is_null());
}

TEST(JsonReader, SyntaxErrorsNameTheByteWhereTheProblemWasFound) {
  struct Case {
    std::string text;
    std::string display;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_document(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
  }
}

TEST(JsonReader, NestingIsBoundedAt127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_document(ok).ok());
  // One level more than allowed: the 128th opening bracket is refused where it stands, hence
  // column 128, before any closing bracket is read.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse_json_document(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column 128");
  // A hostile depth costs no stack: it stops at the budget.
  EXPECT_FALSE(parse_json_document(std::string(1 << 20, '[')).ok());
}

// Too small is not an error, unlike 1e400, which is out of range: 1e-400 lies below the smallest
// subnormal and rounds to zero.
TEST(JsonReader, TinyNumbersUnderflowToZero) {
  auto r = parse_json_document("1e-400");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get<double>(), 0.0);
}

}  // namespace
}  // namespace kivo
