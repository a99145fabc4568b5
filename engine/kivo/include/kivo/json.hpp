// The JSON value used everywhere, and the compact writer every output goes through.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

}  // namespace kivo
