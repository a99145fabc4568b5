// The cursor under the strict JSON reader: one pass over the text, no backtracking, and the
// exact messages and positions that clients see. The request-envelope reader drives it to read
// its record field by field; parse_json_document drives it for whole values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kivo/json.hpp"
#include "kivo/json_reader.hpp"
#include "kivo/result.hpp"

namespace kivo {

namespace json_msg {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
}  // namespace json_msg

class JsonCursor {
 public:
  static constexpr int kEnd = -1;
  // Opening a bracket takes one unit; a document may be at most 127 levels deep.
  static constexpr int kDepthBudget = 128;

  explicit JsonCursor(std::string_view text) : text_(text) {}

  size_t index() const { return index_; }
  bool at_end() const { return index_ >= text_.size(); }
  int peek() const { return at_end() ? kEnd : static_cast<unsigned char>(text_[index_]); }
  void eat() { ++index_; }
  // Skips JSON white space (space, tab, LF, CR) and returns the next byte, or kEnd.
  int skip_ws();

  // An error positioned at the last byte consumed (column = bytes read so far).
  JsonReadError error_here(std::string_view message) const;
  // An error positioned at the next byte (or the last byte once the text has ended).
  JsonReadError error_peek(std::string_view message) const;
  JsonReadError error_at(size_t index, std::string_view message) const;

  // The nesting budget: take before opening a bracket (false when exhausted), give after.
  bool take_depth() { return --depth_ > 0; }
  void give_depth() { ++depth_; }

  // A value that starts at the next byte (white space already skipped).
  Result<Json, JsonReadError> parse_value();
  // Skips a value without building it; its strings are not checked for surrogate pairs and
  // its nesting is followed on a byte stack, with no budget.
  Result<void, JsonReadError> ignore_value();
  // After the opening quote: the decoded text, a view into the line or into the scratch
  // buffer (valid until the next string is read).
  Result<std::string_view, JsonReadError> parse_string();
  // Reads the value at the next byte only to describe it for an "invalid type" message:
  // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
  // "sequence" or "map" (arrays and objects are not consumed). Syntax errors come back as-is.
  Result<std::string, JsonReadError> describe_unexpected();
  // "invalid type: {found}, expected {expected}" positioned at the current index.
  JsonReadError invalid_type(std::string_view found, std::string_view expected) const;

  // Reads exactly `rest` ("ull", "rue", "alse") after the first letter of a literal.
  Result<void, JsonReadError> parse_ident(std::string_view rest);

 private:
  struct Number {
    enum Kind { kUnsigned, kSigned, kFloat } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  Result<Number, JsonReadError> parse_number(bool positive);
  Result<void, JsonReadError> parse_escape(std::string& out);
  Result<void, JsonReadError> parse_unicode_escape(std::string& out);
  Result<uint16_t, JsonReadError> decode_hex_escape();
  Result<void, JsonReadError> ignore_string();
  Result<void, JsonReadError> ignore_escape();
  Result<void, JsonReadError> ignore_number();
  Result<Json, JsonReadError> parse_array();
  Result<Json, JsonReadError> parse_object();

  std::string_view text_;
  size_t index_ = 0;
  int depth_ = kDepthBudget;
  std::string scratch_;
  std::string skip_stack_;
};

// The found-kind text of a string inside "invalid type": the text in double quotes with
// quote, backslash, tab, LF, CR and NUL escaped and other non-printable characters as \u{hex}.
std::string quote_for_message(std::string_view s);

}  // namespace kivo
