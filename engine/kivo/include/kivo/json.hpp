// The JSON value used everywhere, and the compact writer every output goes through.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// nlohmann's default object is a std::map<std::string, ...>: keys in unsigned byte order,
// which is exactly the order every object must be written in.
using Json = nlohmann::json;

// Appends the compact text of v (no white space anywhere).
void append_json(std::string& out, const Json& v);
// Appends s as a JSON string: quote, backslash, \b \f \n \r \t escaped, other bytes below 0x20
// as \u00XX (lower-case hex); "/", 0x7F and every non-ASCII byte written as they are.
void append_json_string(std::string& out, std::string_view s);
// Shortest decimal text that reads back as the same double; always shows it is a float
// ("1.0", "1e100"). Non-finite values are the caller's business (the writer emits null).
std::string format_float(double d);

inline std::string to_json_text(const Json& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// The compact text of one JSON value, already written: what an answer carries instead of a
// tree, so that a big result is never held twice.
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};

// Writes JSON straight into one buffer, in the compact form of append_json. Members of every
// object must be given in byte order of their keys, which is the order the wire wants; debug
// builds check it.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void object_begin();
  void object_end();
  void array_begin();
  void array_end();
  void key(std::string_view k);

  void string(std::string_view s) {
    separate();
    append_json_string(out_, s);
  }
  void boolean(bool b) {
    separate();
    out_.append(b ? "true" : "false");
  }
  void null() {
    separate();
    out_.append("null");
  }
  void number(uint64_t n);
  void number(int64_t n);
  void value(const Json& v) {
    separate();
    append_json(out_, v);
  }
  // Room for about n more bytes, so that a big text is not copied as it grows.
  void reserve(size_t n) { out_.reserve(out_.size() + n); }
  // Text that is already one compact JSON value.
  void raw(std::string_view text) {
    separate();
    out_.append(text);
  }

  void attribute(std::string_view k, std::string_view s) {
    key(k);
    string(s);
  }
  void attribute(std::string_view k, const char* s) { attribute(k, std::string_view(s)); }
  void attribute(std::string_view k, const std::string& s) { attribute(k, std::string_view(s)); }
  void attribute(std::string_view k, bool b) {
    key(k);
    boolean(b);
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) void attribute(std::string_view k, T n) {
    key(k);
    number(static_cast<uint64_t>(n));
  }
  template <std::signed_integral T>
  void attribute(std::string_view k, T n) {
    key(k);
    number(static_cast<int64_t>(n));
  }
  // body() writes the members (or elements) of the nested value.
  template <class Body>
  void attribute_object(std::string_view k, Body&& body) {
    key(k);
    object(body);
  }
  template <class Body>
  void attribute_array(std::string_view k, Body&& body) {
    key(k);
    array(body);
  }
  template <class Body>
  void object(Body&& body) {
    object_begin();
    body();
    object_end();
  }
  template <class Body>
  void array(Body&& body) {
    array_begin();
    body();
    array_end();
  }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
    comma_ = true;
  }

  std::string& out_;
  bool comma_ = false;  // a value was written at this level, so the next one needs a ","
#ifndef NDEBUG
  std::vector<std::string> last_keys_;  // per open object: the key written last
  std::vector<bool> open_is_object_;
#endif
};

// The text that body(writer) writes.
template <class Body>
JsonText write_json(Body&& body) {
  JsonText out;
  JsonWriter writer(out.text);
  body(writer);
  return out;
}

inline JsonText empty_json_object() { return JsonText{"{}"}; }

}  // namespace kivo
