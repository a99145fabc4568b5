// Language detection for graph.calls: the payload's own choice, else a scan for scripts.
#include "language.hpp"

#include <array>

#include "kivo/path_text.hpp"
#include "kivo/text.hpp"
#include "kivo/walker.hpp"
#include "payload.hpp"

namespace kivo::adapter {

namespace {

constexpr std::string_view kLanguageKey = "language";
constexpr std::string_view kTypeScript = "typescript";
constexpr std::string_view kJava = "java";
constexpr std::array<std::string_view, 4> kScriptExtensions = {"ts", "js", "tsx", "jsx"};

// Unlike the call graph's script check, links to directories are entered (each directory
// once, so cycles end). A directory's files come before its subdirectories, so a script near
// the top ends the walk early.
constexpr WalkOptions kScriptSearch{.follow_links = true, .subdirectories_last = true};

bool is_script_name(std::string_view name) {
  auto extension = file_name_extension(name);
  if (!extension) return false;
  for (std::string_view script : kScriptExtensions) {
    if (*extension == script) return true;
  }
  return false;
}

}  // namespace

std::string resolve_language(const Json& payload, std::string_view root) {
  if (auto language = payload_string(payload, kLanguageKey)) {
    std::string_view trimmed = trim_unicode_white_space(*language);
    if (!trimmed.empty()) return ascii_lower(trimmed);
  }
  // A root that cannot be opened as a directory (missing, a file) holds no scripts;
  // unreadable directories and entries are passed over.
  bool found = false;
  walk_tree(root, kScriptSearch, [&](const WalkEntry& e) {
    if (e.is_error || e.is_dir || e.depth == 0 || !is_script_name(e.name))
      return WalkControl::Continue;
    found = true;
    return WalkControl::Stop;
  });
  return std::string(found ? kTypeScript : kJava);
}

}  // namespace kivo::adapter
