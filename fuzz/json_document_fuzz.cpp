// The generic JSON reader: any bytes give a value or an error, never a crash. A value that
// reads must write and read back to itself, and agree with an independent strict parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kivo/json.hpp"
#include "kivo/json_cursor.hpp"
#include "kivo/json_reader.hpp"

namespace {

using kivo::fuzzing::check;

// nlohmann follows the same grammar and keeps the later of two duplicate keys, but has no
// nesting budget: a text it accepts is refused by us only for depth. It takes a NUL byte for
// the end of its input, so such texts are not compared.
void compare_with_nlohmann(std::string_view text,
                           const kivo::Result<kivo::Json, kivo::JsonReadError>& ours) {
  if (text.find('\0') != std::string_view::npos) return;
  kivo::Json theirs =
      kivo::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  const bool they_accept = !theirs.is_discarded();
  if (ours) {
    check(they_accept, "our reader accepts a text nlohmann refuses", text);
    check(theirs == ours.value(), "our value differs from nlohmann's", text);
  } else if (they_accept) {
    check(ours.error().message == kivo::json_msg::kRecursionLimit,
          "our reader refuses a text nlohmann accepts", ours.error().display());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kivo::parse_json_document(text);
  if (!parsed) {
    const auto& e = parsed.error();
    check(!e.message.empty(), "empty error text");
    check(e.line >= 1, "error line below 1");
    compare_with_nlohmann(text, parsed);
    return 0;
  }
  const std::string written = kivo::to_json_text(parsed.value());
  auto again = kivo::parse_json_document(written);
  check(again.ok(), "written text does not read back", written);
  check(again.value() == parsed.value(), "value changed through write and read", written);
  check(kivo::to_json_text(again.value()) == written, "writing is not a fixpoint", written);
  compare_with_nlohmann(text, parsed);
  return 0;
}
