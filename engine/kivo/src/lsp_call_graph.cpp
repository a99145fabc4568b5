// The call graph over one language-server session: script check, initialize, open what loads
// the project, workspace symbol, references, and a caller for every reference.
#include "kivo/lsp_call_graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "kivo/fd.hpp"
#include "kivo/line_regex.hpp"
#include "kivo/lsp_session.hpp"
#include "kivo/path_text.hpp"
#include "kivo/repo_map.hpp"
#include "kivo/text.hpp"
#include "kivo/walker.hpp"

namespace kivo {

namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kDefaultFolderName = "workspace";

// Links below the root are reported, never entered (language detection follows them), and the
// order is plain pre-order, which decides which scripts are opened first.
constexpr WalkOptions kScriptWalk{.follow_links = false, .subdirectories_last = false};

// A regular file once links are followed, named like a script. Language detection asks less
// of an entry (adapter/src/language.cpp): the name alone.
bool is_script_file(const WalkEntry& entry, struct stat& st) {
  if (entry.is_error || entry.is_dir || !has_script_extension(entry.name)) return false;
  return ::stat(entry.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_script_file(std::string_view root) {
  bool found = false;
  walk_tree(root, kScriptWalk, [&](const WalkEntry& entry) {
    struct stat st;
    if (!is_script_file(entry, st)) return WalkControl::kContinue;
    found = true;
    return WalkControl::kStop;
  });
  return found;
}

// Whole regular file, or none when it cannot be read. The server names the files, so a FIFO
// or a device (which would block or never end) counts as unreadable. A decoded "%00" fails
// the open rather than naming the file spelled by the text before it.
std::optional<std::string> read_whole_file(const std::string& path, uint64_t max_bytes) {
  auto file = Fd::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::nullopt;
  auto st = stat_fd(file->get());
  if (!st || !S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) > max_bytes)
    return std::nullopt;
  std::string text;
  auto read = read_to_end(file->get(), text, static_cast<size_t>(st->st_size),
                          static_cast<size_t>(max_bytes));
  if (!read) return std::nullopt;
  text.resize(read->size());
  return text;
}

// A document's URI for the server: the three bytes that would end its path or start an escape
// there are escaped, or the server would open (and later report) a file of another name.
std::string document_uri(std::string_view path) {
  std::string uri(kFileScheme);
  uri.reserve(uri.size() + path.size());
  for (char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3F";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri.push_back(c);
    }
  }
  return uri;
}

// Other people's code and the history, never the project's own scripts.
bool is_foreign_folder(std::string_view name) { return name == "node_modules" || name == ".git"; }

bool is_project_file_name(std::string_view name) {
  return name == "tsconfig.json" || name == "jsconfig.json";
}

// walk_tree below root, never entering a node_modules or .git folder (nor visiting it).
void walk_own_tree(std::string_view root,
                   const std::function<WalkControl(const WalkEntry&)>& visit) {
  walk_tree(root, kScriptWalk, [&](const WalkEntry& entry) {
    if (entry.is_dir && entry.depth > 0 && is_foreign_folder(entry.name)) return WalkControl::kSkip;
    return visit(entry);
  });
}

// Sends didOpen for script files, each once, within one byte budget.
class ScriptOpener {
 public:
  explicit ScriptOpener(LspSession& session) : session_(session) {}

  // False when the file is not opened (unreadable, not UTF-8, over the budget).
  Result<bool> open(const std::string& path, std::string_view name) {
    // A name that is not UTF-8 cannot be spelled in a JSON text.
    auto resolved = canonical_path(path);
    if (!resolved || !is_valid_utf8(*resolved)) return false;
    std::string& canonical = *resolved;
    if (opened_.contains(canonical)) return true;
    auto text = read_whole_file(path, budget_);
    if (!text || !is_valid_utf8(*text)) return false;
    budget_ -= text->size();
    Json document = Json::object();
    document["languageId"] = script_language_id(name);
    document["text"] = std::move(*text);
    document["uri"] = document_uri(canonical);
    document["version"] = 1;
    Json params = Json::object();
    params["textDocument"] = std::move(document);  // moved, not copied: texts can be large
    if (auto st = session_.notify("textDocument/didOpen", std::move(params)); !st)
      return fail(std::move(st.error()));
    opened_.insert(std::move(canonical));
    return true;
  }

  bool is_open(const std::string& canonical) const { return opened_.contains(canonical); }
  size_t count() const { return opened_.size(); }

 private:
  LspSession& session_;
  std::set<std::string, std::less<>> opened_;  // canonical paths
  uint64_t budget_ = kMaxOpenedBytes;
};

// The folders that hold a project file, in walk order, at most kMaxOpenedProjects.
std::vector<std::string> project_folders(std::string_view root) {
  std::vector<std::string> folders;
  walk_own_tree(root, [&](const WalkEntry& entry) {
    if (entry.is_error || entry.is_dir || entry.depth == 0 || !is_project_file_name(entry.name))
      return WalkControl::kContinue;
    struct stat st;
    if (::stat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return WalkControl::kContinue;
    std::string folder(path_parent(entry.path).value_or(std::string_view()));
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(std::move(folder));
    return folders.size() == kMaxOpenedProjects ? WalkControl::kStop : WalkControl::kContinue;
  });
  return folders;
}

// Opens script files below folder in walk order until `enough` holds after one is open.
Status open_scripts_until(ScriptOpener& opener, std::string_view folder,
                          const std::function<bool()>& enough) {
  Status failed;
  walk_own_tree(folder, [&](const WalkEntry& entry) {
    struct stat st;
    if (!is_script_file(entry, st)) return WalkControl::kContinue;
    auto opened = opener.open(entry.path, entry.name);
    if (!opened) {
      failed = fail(std::move(opened.error()));
      return WalkControl::kStop;
    }
    return *opened && enough() ? WalkControl::kStop : WalkControl::kContinue;
  });
  return failed;
}

// The server answers workspace/symbol with "No Project." until a document is open, and loads
// a project only for a file that is open. So one script under each project file is opened;
// without project files (or when none of them leads to a script), the scripts themselves,
// bounded in number and size. Nothing below node_modules or .git is ever opened.
Status open_project_scripts(ScriptOpener& opener, std::string_view root) {
  std::vector<std::string> folders = project_folders(root);
  // workspace/symbol searches the projects of the document opened last: the topmost project
  // goes last, being the one that most often holds the rest.
  std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return path_components(a).size() > path_components(b).size();
  });
  for (const auto& folder : folders) {
    if (auto st = open_scripts_until(opener, folder, [] { return true; }); !st) return st;
  }
  if (opener.count() > 0) return {};
  return open_scripts_until(opener, root, [&] { return opener.count() == kMaxOpenedFiles; });
}

// References are asked of the candidate's document: opened first when it is the project's own
// and not open yet.
Status open_candidate_file(ScriptOpener& opener, std::string_view root,
                           const WorkspaceCandidate& candidate) {
  const auto canonical = canonical_path(file_uri_to_path(candidate.uri));
  const auto canonical_root = canonical_path(root);
  if (!canonical || !canonical_root || opener.is_open(*canonical)) return {};
  const auto inside = strip_path_prefix(*canonical, *canonical_root);
  if (!inside || inside->empty()) return {};
  const auto name = path_file_name(*canonical);
  if (!name || !has_script_extension(*name)) return {};
  for (const auto component : path_components(*inside)) {
    if (is_foreign_folder(component)) return {};
  }
  auto opened = opener.open(*canonical, *name);
  if (!opened) return fail(std::move(opened.error()));
  return {};
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string string_member(const Json* value, std::string_view key) {
  const Json* m = value ? member(*value, key) : nullptr;
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

uint64_t unsigned_member(const Json* value, std::string_view key) {
  const Json* m = value ? member(*value, key) : nullptr;
  return m && m->is_number_unsigned() ? m->get<uint64_t>() : 0;
}

const Json* range_start(const Json* holder) {
  const Json* range = holder ? member(*holder, "range") : nullptr;
  return range ? member(*range, "start") : nullptr;
}

std::vector<WorkspaceCandidate> workspace_candidates(const Json& result, std::string_view query) {
  std::vector<WorkspaceCandidate> out;
  if (!result.is_array()) return out;
  for (const Json& element : result) {
    const Json* location = member(element, "location");
    WorkspaceCandidate c;
    c.name = string_member(&element, "name");
    c.uri = string_member(location, "uri");
    const Json* start = range_start(location);
    c.line = unsigned_member(start, "line");
    c.character = unsigned_member(start, "character");
    if (c.name.empty() || c.uri.empty()) continue;
    const auto score = score_workspace_candidate(c.name, query);
    if (!score || *score <= 0) continue;
    c.score = *score;
    out.push_back(std::move(c));
  }
  return out;
}

struct ReferenceLocation {
  std::string uri;
  uint64_t line = 0;
};

std::vector<ReferenceLocation> reference_locations(const Json& result) {
  std::vector<ReferenceLocation> out;
  if (!result.is_array()) return out;
  for (const Json& element : result) {
    ReferenceLocation r{string_member(&element, "uri"),
                        unsigned_member(range_start(&element), "line")};
    if (!r.uri.empty()) out.push_back(std::move(r));
  }
  return out;
}

// The three head patterns, compiled once for the process.
struct HeadPatterns {
  LineRegex function;
  LineRegex arrow;
  LineRegex method;
};

const HeadPatterns* head_patterns() {
  static const std::unique_ptr<HeadPatterns> patterns = []() -> std::unique_ptr<HeadPatterns> {
    auto function = LineRegex::compile(TS_FUNCTION_PATTERN);
    auto arrow = LineRegex::compile(TS_ARROW_PATTERN);
    auto method = LineRegex::compile(TS_METHOD_PATTERN);
    if (!function || !arrow || !method) return nullptr;
    return std::unique_ptr<HeadPatterns>(new HeadPatterns{
        std::move(function).value(), std::move(arrow).value(), std::move(method).value()});
  }();
  return patterns.get();
}

// Group 3 of the pattern when it matches the line.
std::optional<std::string_view> head_name(const LineRegex& re, std::string_view line) {
  std::string_view groups[4];
  if (!re.search(line, groups)) return std::nullopt;
  return groups[3];
}

// For one file: the lines at which the current head name changes, in order. Built in one
// pass, so many references into one file cost one read and one scan.
class CallerIndex {
 public:
  static CallerIndex of_file(std::string_view path) {
    CallerIndex index;
    auto text = read_whole_file(std::string(path), kMaxCallerFileBytes);
    const HeadPatterns* patterns = head_patterns();
    if (!text || !is_valid_utf8(*text) || !patterns) return index;
    std::string_view rest = *text;
    for (uint64_t number = 0; !rest.empty(); ++number) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (auto name = index.name_on_line(*patterns, line))
        index.changes_.emplace_back(number, *name);
    }
    return index;
  }

  std::string caller_at(uint64_t line) const {
    auto after = std::upper_bound(changes_.begin(), changes_.end(), line,
                                  [](uint64_t l, const auto& change) { return l < change.first; });
    if (after == changes_.begin()) return std::string(kModuleCaller);
    return std::prev(after)->second;
  }

 private:
  static std::optional<std::string> name_on_line(const HeadPatterns& p, std::string_view line) {
    // Every head holds "(" and either "function", "=>" or "{": lines without them are passed
    // over without running a pattern.
    if (line.find('(') == std::string_view::npos) return std::nullopt;
    if (line.find("function") != std::string_view::npos) {
      if (auto name = head_name(p.function, line)) return std::string(*name);
    }
    if (line.find("=>") != std::string_view::npos) {
      if (auto name = head_name(p.arrow, line)) return std::string(*name);
    }
    if (line.find('{') != std::string_view::npos) {
      if (auto name = head_name(p.method, line); name && !is_control_keyword(*name))
        return std::string(*name);
    }
    return std::nullopt;
  }

  std::vector<std::pair<uint64_t, std::string>> changes_;
};

CallGraph empty_graph(std::string_view symbol, uint64_t depth) {
  CallGraph graph;
  graph.symbol = std::string(symbol);
  graph.depth = depth;
  graph.truncated = depth >= 2;
  return graph;
}

std::string folder_name(std::string_view root) {
  const auto name = path_file_name(root);
  if (name && is_valid_utf8(*name)) return std::string(*name);
  return std::string(kDefaultFolderName);
}

std::string relative_file(std::string_view path, std::string_view root) {
  if (auto rest = strip_path_prefix(path, root)) return path_display(*rest);
  return path_display(path);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string path_to_root_uri(std::string_view root) {
  const auto canonical = canonical_path(root);
  // "/" is already the URI's separator; a backslash is an ordinary name byte here and stays.
  std::string text = path_display(canonical ? std::string_view(*canonical) : root);
  if (!text.starts_with('/')) text.insert(text.begin(), '/');
  return std::string(kFileScheme) + text;
}

std::optional<int32_t> score_workspace_candidate(std::string_view name, std::string_view query) {
  const std::string n = to_lower_full(name);
  const std::string q = to_lower_full(query);
  const int64_t d = n.size() > q.size() ? static_cast<int64_t>(n.size() - q.size())
                                        : static_cast<int64_t>(q.size() - n.size());
  int64_t score;
  if (n == q) {
    score = 20000 - d;
  } else if (n.starts_with(q)) {
    score = 10000 - d;
  } else if (n.find(q) != std::string::npos) {
    score = 1000 - d;
  } else {
    return std::nullopt;
  }
  return static_cast<int32_t>(std::max<int64_t>(score, INT32_MIN));
}

const WorkspaceCandidate& pick_best_candidate(const std::vector<WorkspaceCandidate>& candidates) {
  const WorkspaceCandidate* best = &candidates.front();
  for (const auto& c : candidates) {
    if (c.score > best->score || (c.score == best->score && c.name.size() <= best->name.size()))
      best = &c;
  }
  return *best;
}

std::string file_uri_to_path(std::string_view uri) {
  std::string_view text = trim_unicode_white_space(uri);
  if (text.starts_with(kFileScheme)) text.remove_prefix(kFileScheme.size());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  // A path is bytes here: decoded bytes that are not UTF-8 still name the server's file.
  return out;
}

std::string find_enclosing_caller(std::string_view path, uint64_t line) {
  return CallerIndex::of_file(path).caller_at(line);
}

Result<CallGraph> lsp_call_graph(std::string_view root, std::string_view symbol, uint64_t depth) {
  if (!has_script_file(root)) return empty_graph(symbol, depth);

  auto started = start_lsp_session(root);
  if (!started) return fail(std::move(started.error()));
  // Destroying the session kills and reaps the child on every return below.
  const std::unique_ptr<LspSession> session = std::move(started).value();

  const std::string root_uri = path_to_root_uri(root);
  Json initialize = Json::object();
  initialize["capabilities"] = Json::object();
  // One full server, no typings fetched from the network into the user's cache, and the
  // TypeScript that came with the server rather than one the project ships.
  Json tsserver = Json::object();
  if (!session->tsserver_path().empty()) tsserver["path"] = session->tsserver_path();
  tsserver["useSyntaxServer"] = "never";
  initialize["initializationOptions"] =
      Json{{"disableAutomaticTypingAcquisition", true}, {"tsserver", std::move(tsserver)}};
  initialize["processId"] = static_cast<uint64_t>(::getpid());
  initialize["rootUri"] = root_uri;
  initialize["workspaceFolders"] =
      Json::array({Json{{"name", folder_name(root)}, {"uri", root_uri}}});
  if (auto r = session->request("initialize", std::move(initialize)); !r)
    return fail(std::move(r.error()));
  if (auto st = session->notify("initialized", Json::object()); !st)
    return fail(std::move(st.error()));
  ScriptOpener opener(*session);
  if (auto st = open_project_scripts(opener, root); !st) return fail(std::move(st.error()));
  // Scripts only below node_modules or .git (or none that can be read): the project has none
  // of its own to find callers in, and the server would answer "No Project.".
  if (opener.count() == 0) return empty_graph(symbol, depth);

  auto symbols = session->request("workspace/symbol", Json{{"query", symbol}});
  if (!symbols) return fail(std::move(symbols.error()));
  const auto candidates = workspace_candidates(*symbols, symbol);
  if (candidates.empty()) return empty_graph(symbol, depth);
  const WorkspaceCandidate& best = pick_best_candidate(candidates);
  if (auto st = open_candidate_file(opener, root, best); !st) return fail(std::move(st.error()));

  Json params = Json::object();
  params["context"] = Json{{"includeDeclaration", true}};
  params["position"] = Json{{"character", best.character}, {"line", best.line}};
  params["textDocument"] = Json{{"uri", best.uri}};
  auto references = session->request("textDocument/references", std::move(params));
  if (!references) return fail(std::move(references.error()));

  CallGraph graph = empty_graph(best.name, depth);
  std::map<std::string, CallerIndex, std::less<>> files;
  std::set<std::tuple<std::string, std::string, uint64_t>> seen;
  for (const auto& reference : reference_locations(*references)) {
    const std::string path = file_uri_to_path(reference.uri);
    auto index = files.find(path);
    if (index == files.end()) index = files.emplace(path, CallerIndex::of_file(path)).first;
    std::string caller = index->second.caller_at(reference.line);
    std::string file = relative_file(path, root);
    // A line number from the server is 0-based; the largest one has no successor.
    const uint64_t line = reference.line == UINT64_MAX ? UINT64_MAX : reference.line + 1;
    if (!seen.emplace(caller, file, line).second) continue;
    graph.calls.push_back(CallEdge{std::move(caller), best.name, std::move(file), line});
  }
  sort_call_edges(graph.calls);
  return graph;
}

}  // namespace kivo
