// Lines as both source indexes count them: split at "\n", one "\r" before it removed, a lone
// "\r" kept, no empty line after a final "\n". Written here from the rule, not taken from the
// code under test, so the fuzzers can compare against it.
#pragma once

#include <string_view>
#include <vector>

namespace kivo::fuzzing {

inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace kivo::fuzzing
