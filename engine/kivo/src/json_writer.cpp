// Compact JSON output. Written by hand because the escaping rule is part of the wire format.
#include <cassert>
#include <charconv>
#include <cmath>

#include "kivo/json.hpp"

namespace kivo {

// Appends to `out` without clearing it. Bytes that need no escape are copied as whole runs, so for
// `a\nb` the newline at index 1 flushes "a", sets `run` to 2, and the tail append adds "b".
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    // The unsigned cast matters: bytes from 0x80 up would be negative as signed char and fall into
    // the escape branch. This way UTF-8 sequences pass through unchanged.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      // clang-format off
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      // clang-format on
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Starts from the shortest text that reads back as the same double. `d` must be finite, since
// "inf" or "nan" would pass through as a number; append_json tests for that first.
std::string format_float(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, end);
  const auto e = text.find('e');
  if (e == std::string::npos) {
    // Keeps a float distinguishable from an integer: 1.0 comes out of to_chars as "1" and is
    // written "1.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // to_chars writes "1e+100" and "1e-07"; the usual JSON form is "1e100" and "1e-7".
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  // Drops leading zeros: "07" has its first nonzero digit at 1 and becomes "7", while "100" stays
  // whole.
  const auto nz = exponent.find_first_not_of('0');
  exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

void JsonWriter::object_begin() {
  separate();
  out_.push_back('{');
  comma_ = false;
#ifndef NDEBUG
  open_is_object_.push_back(true);
  // One entry per open object and none for arrays, so the back entry belongs to the innermost
  // object.
  last_keys_.emplace_back();
#endif
}

void JsonWriter::object_end() {
  out_.push_back('}');
  // The closed object is itself a finished element of its parent, so a following sibling needs a
  // comma.
  comma_ = true;
#ifndef NDEBUG
  assert(!open_is_object_.empty() && open_is_object_.back());
  open_is_object_.pop_back();
  last_keys_.pop_back();
#endif
}

void JsonWriter::array_begin() {
  separate();
  out_.push_back('[');
  comma_ = false;
#ifndef NDEBUG
  open_is_object_.push_back(false);
#endif
}

void JsonWriter::array_end() {
  out_.push_back(']');
  comma_ = true;
#ifndef NDEBUG
  assert(!open_is_object_.empty() && !open_is_object_.back());
  open_is_object_.pop_back();
#endif
}

void JsonWriter::key(std::string_view k) {
#ifndef NDEBUG
  // Keys compare as unsigned bytes (char_traits<char>), the order a Json object keeps.
  assert(!open_is_object_.empty() && open_is_object_.back());
  // The strict comparison rejects a repeated key as well as a misplaced one: "b" after "b" fails.
  // Builds with NDEBUG skip the check.
  assert(last_keys_.back().empty() || std::string_view(last_keys_.back()) < k);
  last_keys_.back().assign(k);
#endif
  separate();
  append_json_string(out_, k);
  out_.push_back(':');
  // The value comes right after the colon, so no comma may be pending.
  comma_ = false;
}

void JsonWriter::number(uint64_t n) {
  separate();
  // The longest uint64_t has 20 digits, so the conversion cannot run out of room and `ec` needs no
  // check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
}

void JsonWriter::number(int64_t n) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
}

// Recurses once per nesting level and tracks commas in a local flag, independent of JsonWriter's
// state.
void append_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, end);
      return;
    }
    case Json::value_t::number_integer: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, end);
      return;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no spelling for NaN or infinity.
      if (!std::isfinite(d)) {
        out.append("null");
      } else {
        out.append(format_float(d));
      }
      return;
    }
    case Json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, e);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_json(out, value);
      }
      out.push_back('}');
      return;
    }
    // Binary values have no JSON form either; null keeps the surrounding text well formed.
    case Json::value_t::binary:
      out.append("null");
      return;
  }
}

}  // namespace kivo
