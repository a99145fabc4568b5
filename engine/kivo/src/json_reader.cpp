// The strict JSON reader. Hand-written because clients see its messages and positions.
#include "kivo/json_reader.hpp"

#include <unicode/uchar.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "kivo/json_cursor.hpp"
#include "kivo/text.hpp"

namespace kivo {
namespace {

using Err = JsonReadError;

// Gives 0 to 15 for a hex digit in either case and -1 for any other byte; decode_hex_escape relies
// on the negative value to spot a bad digit.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an int so that the result of peek(), end marker included, can be tested without a cast.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Code points that cannot be written as UTF-8 (lone surrogates) still need bytes in a
// discarded position; stored strings never get here with one.
void push_utf8(std::string& out, uint32_t cp) {
  // The ranges choose one to four bytes. U+20AC falls in the third: 0xE0 | 2, 0x80 | 0x02 and 0x80
  // | 0x2C give E2 82 AC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decides whether quote_for_message shows a character as it is or as an escape. The plain space is
// let through first because its category, U_SPACE_SEPARATOR, is refused below; a no-break space
// (U+00A0) is therefore escaped.
bool is_printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      // A combining mark would attach itself to the character before it in the message, so U+0301,
      // for example, is not printable on its own.
      return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

std::string JsonReadError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Wraps s in double quotes and escapes what would be invisible or ambiguous in a message. ASCII is
// handled byte by byte, everything else one whole character at a time.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Stepped before the switch, because the escape cases jump straight back to the loop
      // condition with continue.
      ++i;
      switch (c) {
        // clang-format off
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
          // clang-format on
      }
      if (c < 0x20 || c == 0x7F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        out += buf;
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    // Decode one multi-byte character (the text is valid UTF-8 here).
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte: five for a two-byte character, four for
    // three bytes, three for four bytes. Each continuation byte then adds six more.
    UChar32 cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    // The bound on i + k keeps the read inside s even if its last character were cut short.
    for (size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (is_printable(cp)) {
      out.append(s.substr(i, len));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    }
    i += len;
  }
  out += "\"";
  return out;
}

// Steps over the four white-space characters JSON allows and returns the next byte without eating
// it, or kEnd. The cast to unsigned char keeps bytes from 0x80 up from turning into negative
// values.
int JsonCursor::skip_ws() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return kEnd;
}

JsonReadError JsonCursor::error_at(size_t index, std::string_view message) const {
  JsonReadError e;
  e.message = std::string(message);
  e.line = 1;
  size_t line_start = 0;
  for (size_t k = 0; k < index; ++k) {
    if (text_[k] == '\n') {
      ++e.line;
      line_start = k + 1;
    }
  }
  e.column = index - line_start;
  return e;
}

// For errors about a byte already eaten: index_ stands just past it, so the column is that byte's
// position counted from 1. This is why the parsers step over an offending byte before they call
// it.
JsonReadError JsonCursor::error_here(std::string_view message) const {
  return error_at(index_ < text_.size() ? index_ : text_.size(), message);
}

// For errors about a byte that was looked at but not eaten: one is added so that it is counted as
// if it had been. At the end of the text the position stays at the end.
JsonReadError JsonCursor::error_peek(std::string_view message) const {
  return error_at(index_ + 1 < text_.size() ? index_ + 1 : text_.size(), message);
}

JsonReadError JsonCursor::invalid_type(std::string_view found, std::string_view expected) const {
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  return error_here(msg);
}

// The caller has eaten the first letter and passes the others. "nul" ends in an EOF error, "nux"
// fails just after the x. What follows the word is not looked at: in "nullx" the x is left for the
// caller's next check.
Result<void, Err> JsonCursor::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return fail(error_here(json_msg::kEofValue));
    const char c = text_[index_++];
    if (c != expected) return fail(error_here(json_msg::kExpectedIdent));
  }
  return {};
}

// Digits without fraction or exponent become an unsigned or signed 64-bit integer when they fit;
// everything else becomes a double. The grammar is checked here by hand, so strtod only sees text
// already known to be a JSON number.
Result<JsonCursor::Number, Err> JsonCursor::parse_number(bool positive) {
  // The '-' (if any) has been eaten; number_start is where strtod must begin.
  const size_t number_start = positive ? index_ : index_ - 1;
  if (at_end()) return fail(error_here(json_msg::kEofValue));
  const char first = text_[index_++];
  uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // JSON allows no leading zeros: "01" fails at the 1, while "0" and "0.5" go on.
    if (is_digit(peek())) return fail(error_peek(json_msg::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (is_digit(peek())) {
      const uint64_t d = static_cast<uint64_t>(text_[index_] - '0');
      // True exactly when significand * 10 + d would pass UINT64_MAX, tested without computing it.
      // After 1844674407370955161 a digit 5 still fits and a 6 does not. Once set, the remaining
      // digits are only stepped over.
      if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      ++index_;
    }
  } else {
    return fail(error_here(json_msg::kInvalidNumber));
  }
  // An integer too long for 64 bits is no error; it is read as a double from its digits.
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    ++index_;
    if (!is_digit(peek())) {
      // A text that stops after the point is cut short; any other non-digit there is a malformed
      // number.
      return fail(error_peek(at_end() ? json_msg::kEofValue : json_msg::kInvalidNumber));
    }
    while (is_digit(peek())) ++index_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    if (at_end()) return fail(error_here(json_msg::kEofValue));
    const char d = text_[index_++];
    if (!is_digit(d)) return fail(error_here(json_msg::kInvalidNumber));
    while (is_digit(peek())) ++index_;
  }
  Number n{};
  if (!is_float) {
    if (positive) {
      n.kind = Number::kUnsigned;
      n.u = significand;
      return n;
    }
    // -0 and values below the signed range are floats.
    if (significand != 0 && significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
      // The magnitude may reach 2^63, one more than INT64_MAX, because INT64_MIN is a valid value.
      n.kind = Number::kSigned;
      // 2^63 does not fit an int64_t, so it cannot be converted and then negated like the other
      // magnitudes.
      n.i = significand == static_cast<uint64_t>(INT64_MAX) + 1
                ? INT64_MIN
                : -static_cast<int64_t>(significand);
      return n;
    }
  }
  // Copied because strtod needs a terminating NUL, which a view into the text does not promise.
  std::string digits(text_.substr(number_start, index_ - number_start));
  errno = 0;
  const double d = std::strtod(digits.c_str(), nullptr);
  // "1e400" overflows to infinity and is refused. A number too small for a double, such as
  // "1e-400", is not infinite and is accepted as what strtod gives.
  if (std::isinf(d)) return fail(error_here(json_msg::kNumberOutOfRange));
  n.kind = Number::kFloat;
  n.f = d;
  return n;
}

Result<uint16_t, Err> JsonCursor::decode_hex_escape() {
  // With fewer than four bytes left the string cannot be complete, whatever those bytes are. The
  // cursor moves to the end so that the error is placed there.
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return fail(error_here(json_msg::kEofString));
  }
  uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(text_[index_]));
    ++index_;
    if (v < 0) return fail(error_here(json_msg::kInvalidEscape));
    n = static_cast<uint16_t>((n << 4) + v);
  }
  return n;
}

Result<void, Err> JsonCursor::parse_unicode_escape(std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return fail(std::move(first.error()));
  uint32_t n = *first;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(error_here(json_msg::kLoneSurrogate));
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return {};
  }
  // A leading surrogate must be followed directly by \u and a trailing one.
  for (char expected : {'\\', 'u'}) {
    if (at_end()) return fail(error_here(json_msg::kEofString));
    if (text_[index_] != expected) {
      // The wrong byte is eaten first so that the reported position includes it.
      ++index_;
      return fail(error_here(json_msg::kUnexpectedEndOfHexEscape));
    }
    ++index_;
  }
  auto second = decode_hex_escape();
  if (!second) return fail(std::move(second.error()));
  const uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error_here(json_msg::kLoneSurrogate));
  push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// The backslash has been eaten; the decoded character is appended to out.
Result<void, Err> JsonCursor::parse_escape(std::string& out) {
  if (at_end()) return fail(error_here(json_msg::kEofString));
  const char c = text_[index_++];
  switch (c) {
    // clang-format off
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': return parse_unicode_escape(out);
    default: return fail(error_here(json_msg::kInvalidEscape));
      // clang-format on
  }
}

// Starts after the opening quote and eats the closing one. Without escapes the result is a view
// into the text, with no copy; otherwise it is a view of scratch_, which the next parse_string
// call clears. Callers therefore copy the result before they read on.
Result<std::string_view, Err> JsonCursor::parse_string() {
  size_t start = index_;
  bool escaped = false;
  scratch_.clear();
  for (;;) {
    while (index_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[index_]);
      // Bytes from 0x80 up pass through here; the finished string is checked for valid UTF-8 as a
      // whole.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (at_end()) return fail(error_here(json_msg::kEofString));
    const char c = text_[index_];
    if (c == '"') {
      std::string_view result;
      if (!escaped) {
        result = text_.substr(start, index_ - start);
      } else {
        // Adds the run after the last escape. For a\nb, scratch_ already holds "a" and the
        // newline, and start points at the b.
        scratch_.append(text_.data() + start, index_ - start);
        result = scratch_;
      }
      ++index_;
      if (!is_valid_utf8(result)) return fail(error_here(json_msg::kInvalidUnicode));
      return result;
    }
    if (c == '\\') {
      escaped = true;
      // Saves the plain run before the backslash, so that parse_escape appends behind it in the
      // right order.
      scratch_.append(text_.data() + start, index_ - start);
      ++index_;
      if (auto r = parse_escape(scratch_); !r) return fail(std::move(r.error()));
      start = index_;
      continue;
    }
    ++index_;
    // A raw control character, a line break included, must be written as an escape inside a
    // string.
    return fail(error_here(json_msg::kControlCharacter));
  }
}

Result<void, Err> JsonCursor::ignore_escape() {
  if (at_end()) return fail(error_here(json_msg::kEofString));
  const char c = text_[index_++];
  switch (c) {
    // clang-format off
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      // clang-format on
      return {};
    case 'u': {
      // Unpaired surrogates are fine in a value nobody keeps.
      auto r = decode_hex_escape();
      if (!r) return fail(std::move(r.error()));
      return {};
    }
    default:
      return fail(error_here(json_msg::kInvalidEscape));
  }
}

// The counterpart of parse_string for skipped values: same end, escape and control-character
// rules, but no copy and no UTF-8 check.
Result<void, Err> JsonCursor::ignore_string() {
  for (;;) {
    while (index_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (at_end()) return fail(error_here(json_msg::kEofString));
    const char c = text_[index_++];
    if (c == '"') return {};
    if (c == '\\') {
      if (auto r = ignore_escape(); !r) return r;
      continue;
    }
    return fail(error_here(json_msg::kControlCharacter));
  }
}

Result<void, Err> JsonCursor::ignore_number() {
  // Same grammar and messages as parse_number (a text that ends inside the number is an
  // EOF), but nothing is converted, so nothing is out of range.
  const int first = peek();
  // The cursor stands at the first digit: ignore_value eats a minus sign beforehand but leaves a
  // digit in place.
  if (first == kEnd) return fail(error_here(json_msg::kEofValue));
  ++index_;
  if (first == '0') {
    if (is_digit(peek())) return fail(error_peek(json_msg::kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++index_;
  } else {
    return fail(error_here(json_msg::kInvalidNumber));
  }
  if (peek() == '.') {
    ++index_;
    if (!is_digit(peek())) {
      return fail(error_peek(at_end() ? json_msg::kEofValue : json_msg::kInvalidNumber));
    }
    while (is_digit(peek())) ++index_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    if (at_end()) return fail(error_here(json_msg::kEofValue));
    const int d = peek();
    ++index_;
    if (!is_digit(d)) return fail(error_here(json_msg::kInvalidNumber));
    while (is_digit(peek())) ++index_;
  }
  return {};
}

// Each round reads one scalar or opens one bracket, then closes what ends there and moves up to
// the next value. In [1,[2]] the inner bracket pushes the outer one; after the 2, the first ] pops
// it back and the second returns. Entries below the stack's size on entry are not this call's, so
// reaching that size again means the outermost bracket is closed.
Result<void, Err> JsonCursor::ignore_value() {
  // Nesting is followed on skip_stack_, one byte per open bracket, so depth costs no stack.
  const size_t base = skip_stack_.size();
  int enclosing = 0;  // the bracket just opened and not yet pushed, or 0
  for (;;) {
    const int c = skip_ws();
    if (c == kEnd) return fail(error_peek(json_msg::kEofValue));
    int frame = 0;
    switch (c) {
      // clang-format off
      case 'n': eat(); if (auto r = parse_ident("ull"); !r) return r; break;
      case 't': eat(); if (auto r = parse_ident("rue"); !r) return r; break;
      case 'f': eat(); if (auto r = parse_ident("alse"); !r) return r; break;
      case '-': eat(); if (auto r = ignore_number(); !r) return r; break;
      case '"': eat(); if (auto r = ignore_string(); !r) return r; break;
      // clang-format on
      case '[':
      case '{':
        // The container around the new one is pushed only now, so a container holding only scalars
        // never touches the stack.
        if (enclosing) skip_stack_.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        eat();
        frame = c;
        break;
      default:
        if (is_digit(c)) {
          if (auto r = ignore_number(); !r) return r;
          break;
        }
        return fail(error_peek(json_msg::kExpectedValue));
    }
    bool accept_comma;
    if (frame) {
      // Nothing has been read in this container yet: it may close at once, as in [], but a comma
      // cannot come first.
      accept_comma = false;
    } else if (enclosing) {
      // A scalar was just read inside a container, so a comma or the closing bracket must follow.
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (skip_stack_.size() > base) {
      frame = static_cast<unsigned char>(skip_stack_.back());
      skip_stack_.pop_back();
      accept_comma = true;
    } else {
      return {};
    }
    // Close as many brackets as follow, then either a comma or the next member/element.
    for (;;) {
      const int p = skip_ws();
      if (p == ',' && accept_comma) {
        // What follows the comma is read as a value or key. A bracket closing right after it is
        // thus reported as kExpectedValue in a list and kKeyMustBeString in an object, not as
        // kTrailingComma.
        eat();
        break;
      }
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        eat();
        if (skip_stack_.size() == base) return {};
        frame = static_cast<unsigned char>(skip_stack_.back());
        skip_stack_.pop_back();
        // The container just closed was itself an element of this one, so a comma may follow it.
        accept_comma = true;
        continue;
      }
      if (p == kEnd) {
        return fail(error_peek(frame == '[' ? json_msg::kEofList : json_msg::kEofObject));
      }
      if (accept_comma) {
        return fail(error_peek(frame == '[' ? json_msg::kExpectedListCommaOrEnd
                                            : json_msg::kExpectedObjectCommaOrEnd));
      }
      break;
    }
    // The key and its colon are read here, so the top of the loop only has to deal with values.
    if (frame == '{') {
      const int q = skip_ws();
      if (q == kEnd) return fail(error_peek(json_msg::kEofObject));
      if (q != '"') return fail(error_peek(json_msg::kKeyMustBeString));
      eat();
      if (auto r = ignore_string(); !r) return r;
      const int colon = skip_ws();
      if (colon == kEnd) return fail(error_peek(json_msg::kEofObject));
      if (colon != ':') return fail(error_peek(json_msg::kExpectedColon));
      eat();
    }
    enclosing = frame;
  }
}

Result<Json, Err> JsonCursor::parse_array() {
  // The caller has taken a unit of depth and eaten the '['.
  Json out = Json::array();
  // Tells an element that needs no comma before it from one that does.
  bool first = true;
  for (;;) {
    int c = skip_ws();
    if (c == kEnd) return fail(error_peek(json_msg::kEofList));
    if (c == ']') {
      eat();
      return out;
    }
    if (!first) {
      if (c != ',') return fail(error_peek(json_msg::kExpectedListCommaOrEnd));
      eat();
      c = skip_ws();
      // Checked here because the test at the top of the loop would otherwise take "[1,]" for a
      // finished list.
      if (c == ']') return fail(error_peek(json_msg::kTrailingComma));
      if (c == kEnd) return fail(error_peek(json_msg::kEofValue));
    }
    first = false;
    auto v = parse_value();
    if (!v) return v;
    out.push_back(std::move(v.value()));
  }
}

// Like parse_array, it runs after the opening bracket has been eaten and the depth taken. Members
// go through key, colon and value in a fixed order, with white space skipped before each.
Result<Json, Err> JsonCursor::parse_object() {
  Json out = Json::object();
  bool first = true;
  for (;;) {
    int c = skip_ws();
    if (c == kEnd) return fail(error_peek(json_msg::kEofObject));
    if (c == '}') {
      eat();
      return out;
    }
    if (first) {
      if (c != '"') return fail(error_peek(json_msg::kKeyMustBeString));
    } else {
      if (c != ',') return fail(error_peek(json_msg::kExpectedObjectCommaOrEnd));
      eat();
      c = skip_ws();
      if (c == '}') return fail(error_peek(json_msg::kTrailingComma));
      if (c == kEnd) return fail(error_peek(json_msg::kEofValue));
      if (c != '"') return fail(error_peek(json_msg::kKeyMustBeString));
    }
    first = false;
    eat();
    auto key = parse_string();
    if (!key) return fail(std::move(key.error()));
    // The key may be a view of scratch_, which a string in the member's value would overwrite.
    std::string owned(*key);
    const int colon = skip_ws();
    if (colon == kEnd) return fail(error_peek(json_msg::kEofObject));
    if (colon != ':') return fail(error_peek(json_msg::kExpectedColon));
    eat();
    // parse_value only peeks, so the white space before the value has to be gone by then.
    if (skip_ws() == kEnd) return fail(error_peek(json_msg::kEofValue));
    auto v = parse_value();
    if (!v) return v;
    // A repeated key: the later member replaces the earlier one.
    out[std::move(owned)] = std::move(v.value());
  }
}

// Expects the cursor on the first byte of the value, with white space already skipped. That byte
// alone picks the branch, and parse_array and parse_object call back here for what they contain.
Result<Json, Err> JsonCursor::parse_value() {
  const int c = peek();
  switch (c) {
    case kEnd:
      return fail(error_peek(json_msg::kEofValue));
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return fail(std::move(r.error()));
      return Json(nullptr);
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return fail(std::move(r.error()));
      return Json(true);
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return fail(std::move(r.error()));
      return Json(false);
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return fail(std::move(s.error()));
      return Json(std::string(*s));
    }
    case '[':
    case '{': {
      // Each nested container uses native stack through this recursion, so the depth is limited.
      // The bracket is not eaten before the check, hence error_peek places the error on it.
      if (!take_depth()) return fail(error_peek(json_msg::kRecursionLimit));
      eat();
      auto v = c == '[' ? parse_array() : parse_object();
      // Given back before the result is looked at, so a failed container leaves the depth count
      // balanced too.
      give_depth();
      return v;
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    // Only the sign is eaten; parse_number wants to see the first digit itself.
    if (c == '-') eat();
    auto n = parse_number(c != '-');
    if (!n) return fail(std::move(n.error()));
    switch (n->kind) {
      case Number::kUnsigned:
        return Json(n->u);
      case Number::kSigned:
        return Json(n->i);
      case Number::kFloat:
        return Json(n->f);
    }
  }
  return fail(error_peek(json_msg::kExpectedValue));
}

// Names the next value for an error message, for example "integer `5`" or "string" followed by the
// quoted text.
Result<std::string, Err> JsonCursor::describe_unexpected() {
  // Arrays and objects are named without being read; any other value is read whole first,
  // so its own syntax errors win.
  const int c = peek();
  if (c == '[') return std::string("sequence");
  if (c == '{') return std::string("map");
  auto v = parse_value();
  if (!v) return fail(std::move(v.error()));
  switch (v->type()) {
    case Json::value_t::null:
      return std::string("null");
    case Json::value_t::boolean:
      return v->get<bool>() ? std::string("boolean `true`") : std::string("boolean `false`");
    case Json::value_t::number_unsigned:
      // The branch follows parse_number's choice: 5 is unsigned, -5 is signed, and -0 or 1e2 is a
      // floating point value.
      return "integer `" + std::to_string(v->get<uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v->get<int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(v->get<double>()) + "`";
    default:
      // Arrays and objects have returned above and the other scalars have their own cases, so a
      // string is what remains.
      return "string " + quote_for_message(v->get_ref<const std::string&>());
  }
}

// The text must hold exactly one value, with nothing but white space around it. An empty or blank
// text is an EOF error.
Result<Json, JsonReadError> parse_json_document(std::string_view text) {
  JsonCursor cursor(text);
  if (cursor.skip_ws() == JsonCursor::kEnd) return fail(cursor.error_peek(json_msg::kEofValue));
  auto value = cursor.parse_value();
  if (!value) return value;
  // Catches what parse_value leaves unread, such as the 2 in "1 2" or the x in "nullx".
  if (cursor.skip_ws() != JsonCursor::kEnd)
    return fail(cursor.error_peek(json_msg::kTrailingCharacters));
  return value;
}

}  // namespace kivo
