// The strict one-pass JSON reader. Its messages and positions reach clients, so it is written
// by hand rather than taken from a library. The request-envelope reader drives JsonCursor
// directly; everything else reads whole documents with parse_json_document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kivo/json.hpp"
#include "kivo/result.hpp"

namespace kivo {

struct JsonReadError {
  std::string message;
  size_t line = 1;
  size_t column = 0;
  // message + " at line " + line + " column " + column
  std::string display() const;
};

// One JSON document with nothing but white space after it. Later duplicate keys win.
Result<Json, JsonReadError> parse_json_document(std::string_view text);

}  // namespace kivo
