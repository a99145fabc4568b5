// Language detection for graph.calls: the payload's own choice, else a scan for scripts.
#include "language.hpp"

#include <array>

#include "dir_scan.hpp"
#include "kivo/path_text.hpp"
#include "kivo/text.hpp"
#include "payload.hpp"

namespace kivo::adapter {

namespace {

constexpr std::string_view kLanguageKey = "language";
constexpr std::string_view kTypeScript = "typescript";
constexpr std::string_view kJava = "java";
constexpr std::array<std::string_view, 4> kScriptExtensions = {"ts", "js", "tsx", "jsx"};

// Stops at the first script file; unreadable directories and entries are passed over.
class ScriptFinder final : public ScanVisitor {
 public:
  bool found = false;

  bool on_file(const ScanFile& file) override {
    auto extension = file_name_extension(file.name);
    if (!extension) return true;
    for (std::string_view script : kScriptExtensions) {
      if (*extension == script) {
        found = true;
        return false;
      }
    }
    return true;
  }
  Status on_list_error(std::string_view, int) override { return {}; }
  Status on_entry_error(int) override { return {}; }
};

}  // namespace

std::string resolve_language(const Json& payload, std::string_view root) {
  if (auto language = payload_string(payload, kLanguageKey)) {
    std::string_view trimmed = trim_unicode_white_space(*language);
    if (!trimmed.empty()) return ascii_lower(trimmed);
  }
  // A root that cannot be opened as a directory (missing, a file) holds no scripts.
  ScriptFinder finder;
  (void)scan_directory_tree(root, finder);
  return std::string(finder.found ? kTypeScript : kJava);
}

}  // namespace kivo::adapter
