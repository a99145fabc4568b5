// The direct callers of a TypeScript or JavaScript symbol, found through one language-server
// session: the best workspace symbol, every reference to it, and for each reference the
// nearest function, arrow binding or method head above it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/records.hpp"
#include "kivo/result.hpp"
#include "kivo/source_files.hpp"

namespace kivo {

// Group 3 is the name in each.
inline constexpr std::string_view TS_FUNCTION_PATTERN =
    R"(^\s*(export\s+)?(async\s+)?function\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()";
inline constexpr std::string_view TS_ARROW_PATTERN =
    R"(^\s*(export\s+)?(const|let|var)\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(async\s*)?\([^)]*\)\s*=>)";
inline constexpr std::string_view TS_METHOD_PATTERN =
    R"(^\s*(public|private|protected)?\s*(async\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*\([^)]*\)\s*\{)";

inline constexpr std::string_view kModuleCaller = "<module>";

// The server loads a project once one of its files is open. With project files (tsconfig.json,
// jsconfig.json) one script under each is enough, for at most this many of them.
inline constexpr size_t kMaxOpenedProjects = 64;
// Without project files every script is its own: they are opened, up to these bounds. The
// server's work grows with the square of the open files (about 4 s for 500, 13 s for 1000,
// 50 s for 2000 on a generated tree), so the count stays well inside the request deadline.
inline constexpr size_t kMaxOpenedFiles = 500;
inline constexpr uint64_t kMaxOpenedBytes = 64ull << 20;
// A file the server names is read whole to find callers; one beyond this is no source file
// and gives "<module>" rather than exhausting memory.
inline constexpr uint64_t kMaxCallerFileBytes = 64ull << 20;

// The uncached query. symbol arrives trimmed and not empty; depth is only echoed.
Result<CallGraph> lsp_call_graph(std::string_view root, std::string_view symbol, uint64_t depth);

struct WorkspaceCandidate {
  std::string name;
  std::string uri;
  uint64_t line = 0;
  uint64_t character = 0;
  int32_t score = 0;
};

// "file://" + the canonical root (the root as given when that fails), no percent-encoding.
std::string path_to_root_uri(std::string_view root);
// Exact 20000, prefix 10000, contains 1000, each less the byte-length difference of the
// lower-cased texts; none when the name does not contain the query.
std::optional<int32_t> score_workspace_candidate(std::string_view name, std::string_view query);
// Highest score, then the shorter name, then the later candidate. candidates is not empty.
const WorkspaceCandidate& pick_best_candidate(const std::vector<WorkspaceCandidate>& candidates);
// Trimmed, one "file://" removed, percent-escapes decoded to bytes.
std::string file_uri_to_path(std::string_view uri);
// The name of the last definition head at or above the 0-based line, or "<module>".
std::string find_enclosing_caller(std::string_view path, uint64_t line);

}  // namespace kivo
