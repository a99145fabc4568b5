// Language detection for graph.calls: the payload's own choice, else a scan for scripts.
#include "language.hpp"

#include "kivo/source_files.hpp"
#include "kivo/text.hpp"
#include "kivo/walker.hpp"
#include "payload.hpp"

namespace kivo::adapter {

namespace {

constexpr std::string_view kLanguageKey = "language";
constexpr std::string_view kTypeScript = "typescript";
constexpr std::string_view kJava = "java";

// Unlike the call graph's script check, links to directories are entered (each directory
// once, so cycles end). A directory's files come before its subdirectories, so a script near
// the top ends the walk early.
constexpr WalkOptions kScriptSearch{.follow_links = true, .subdirectories_last = true};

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
    // The name alone, where the call graph wants a regular file behind it: a link or a FIFO
    // named like a script counts here.
    if (e.is_error || e.is_dir || e.depth == 0 || !has_script_extension(e.name))
      return WalkControl::kContinue;
    found = true;
    return WalkControl::kStop;
  });
  return std::string(found ? kTypeScript : kJava);
}

}  // namespace kivo::adapter
