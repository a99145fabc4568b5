// The Java line index on any text: the indexer's shortcuts (lines it passes over without
// running a pattern) must never change the result, so it is compared with running both
// patterns on every line. Long inputs are allowed so that a slow line shows as a time-out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kivo/line_regex.hpp"
#include "kivo/records.hpp"
#include "kivo/repo_map.hpp"
#include "kivo/text.hpp"
#include "line_split.hpp"

namespace {

using kivo::fuzzing::check;

struct Patterns {
  kivo::LineRegex class_re;
  kivo::LineRegex method_re;
};

const Patterns& patterns() {
  static const Patterns p{kivo::LineRegex::compile(kivo::JAVA_CLASS_PATTERN).value(),
                          kivo::LineRegex::compile(kivo::JAVA_METHOD_PATTERN).value()};
  return p;
}

kivo::FileSymbols every_line_tried(std::string_view text) {
  kivo::FileSymbols out;
  uint64_t number = 0;
  for (std::string_view line : kivo::fuzzing::split_lines(text)) {
    ++number;
    const std::string signature(kivo::trim_unicode_white_space(line));
    std::string_view groups[5];
    if (patterns().class_re.search(line, std::span(groups, 3)))
      out.classes.push_back({std::string(groups[2]), signature, number});
    if (patterns().method_re.search(line, std::span(groups, 5)) &&
        !kivo::is_control_keyword(groups[4]))
      out.methods.push_back({std::string(groups[4]), signature, number});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The indexer is only ever given valid UTF-8 (a file that is not fails before indexing).
  const std::string text = kivo::is_valid_utf8(raw) ? std::string(raw) : kivo::utf8_lossy(raw);
  static const kivo::JavaSourceIndexer indexer = kivo::JavaSourceIndexer::create().value();
  kivo::FileSymbols got;
  indexer.index(text, got);
  const kivo::FileSymbols want = every_line_tried(text);
  check(got.classes == want.classes, "classes differ from trying every line", text);
  check(got.methods == want.methods, "methods differ from trying every line", text);
  return 0;
}
