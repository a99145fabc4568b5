// The enclosing-caller search of the call graph on any file text: its one-pass index (with its
// shortcuts past lines that cannot hold a head) must name the same caller as going through the
// lines up to the reference one by one with the three head patterns.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kivo/line_regex.hpp"
#include "kivo/lsp_call_graph.hpp"
#include "kivo/repo_map.hpp"
#include "kivo/text.hpp"
#include "line_split.hpp"

namespace {

using kivo::fuzzing::check;

struct Patterns {
  kivo::LineRegex function;
  kivo::LineRegex arrow;
  kivo::LineRegex method;
};

const Patterns& patterns() {
  static const Patterns p{kivo::LineRegex::compile(kivo::TS_FUNCTION_PATTERN).value(),
                          kivo::LineRegex::compile(kivo::TS_ARROW_PATTERN).value(),
                          kivo::LineRegex::compile(kivo::TS_METHOD_PATTERN).value()};
  return p;
}

std::string caller_line_by_line(std::string_view text, uint64_t reference) {
  if (!kivo::is_valid_utf8(text)) return std::string(kivo::kModuleCaller);
  std::string current(kivo::kModuleCaller);
  uint64_t number = 0;
  std::string_view g[4];
  for (std::string_view line : kivo::fuzzing::split_lines(text)) {
    if (number++ > reference) break;
    if (patterns().function.search(line, g) || patterns().arrow.search(line, g)) {
      current = std::string(g[3]);
    } else if (patterns().method.search(line, g) && !kivo::is_control_keyword(g[3])) {
      current = std::string(g[3]);
    }
  }
  return current;
}

// One scratch file per fuzzing process, rewritten for every input, removed at exit.
struct ScratchFile {
  std::string path;
  ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/ts_caller_fuzz.XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) std::abort();
    ::close(fd);
  }
  ~ScratchFile() { ::unlink(path.c_str()); }
};

const std::string& scratch_path() {
  static const ScratchFile file;
  return file.path;
}

void write_scratch(std::string_view text) {
  const int fd = ::open(scratch_path().c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) std::abort();
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes are the 0-based reference line; the rest is the file.
  const uint64_t line = (uint64_t{data[0]} << 8 | data[1]) % 512;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  write_scratch(text);
  const std::string got = kivo::find_enclosing_caller(scratch_path(), line);
  const std::string want = caller_line_by_line(text, line);
  check(got == want, "caller differs from going line by line", got + " / " + want);
  return 0;
}
