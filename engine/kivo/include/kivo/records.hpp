// The library's result records, their JSON writers and the two list orders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivo/json.hpp"

namespace kivo {

// Lookups, repository maps, call graphs and patches hand their results back in these plain values,
// which the writers below turn into Json. Definitions nest: a SymbolDef sits in a FileSymbols,
// which sits in a RepoMap, so its file is known only from the enclosing record, while hits and
// edges carry their own. Defaulted equality compares every field, list order included.
struct SymbolDef {
  std::string name;
  std::string signature;
  uint64_t line = 0;
  bool operator==(const SymbolDef&) const = default;
};

struct FileSymbols {
  std::string path;
  std::vector<SymbolDef> classes;
  std::vector<SymbolDef> methods;
  bool operator==(const FileSymbols&) const = default;
};

struct RepoMap {
  std::string root;
  std::string language = "java";
  std::vector<FileSymbols> files;
  bool operator==(const RepoMap&) const = default;
};

struct SymbolHit {
  std::string symbol;
  std::string file;
  uint64_t line = 0;
  std::string signature;
  std::string kind;
  bool operator==(const SymbolHit&) const = default;
};

struct FuzzyHit {
  std::string symbol;
  std::string file;
  uint64_t line = 0;
  std::string signature;
  std::string kind;
  int32_t score = 0;
  std::string match_type;
  bool operator==(const FuzzyHit&) const = default;
};

// lsp_call_graph keeps one edge per distinct caller, file and line; callee is the chosen
// candidate's name in each.
struct CallEdge {
  std::string caller;
  std::string callee;
  std::string file;
  // One-based: the server's 41 is stored as 42, and UINT64_MAX stays unchanged because adding one
  // would wrap to 0.
  uint64_t line = 0;
  bool operator==(const CallEdge&) const = default;
};

inline constexpr const char* kCallGraphProvider = "ts.lsp.calls.v1";

struct CallGraph {
  // The query itself when no candidate was found, otherwise the best candidate's name, which may
  // differ from it.
  std::string symbol;
  uint64_t depth = 0;
  std::string provider = kCallGraphProvider;
  std::vector<CallEdge> calls;
  // Follows from the requested depth alone: 1 gives false, 2 gives true, even with no calls.
  bool truncated = false;
  bool operator==(const CallGraph&) const = default;
};

struct PatchOutcome {
  std::string target_file;
  std::string backup_file;
  uint64_t replacements = 0;
  bool operator==(const PatchOutcome&) const = default;
};

Json repo_map_to_value(RepoMap map);
Json file_symbols_to_value(const FileSymbols& file);
Json symbol_def_to_value(const SymbolDef& def);
Json symbol_hit_to_value(SymbolHit hit);
Json fuzzy_hit_to_value(const FuzzyHit& hit);
Json call_graph_to_value(CallGraph graph);
Json call_edge_to_value(const CallEdge& edge);
Json patch_outcome_to_value(PatchOutcome outcome);

// The same JSON forms written straight into text, keys in byte order, byte for byte what
// append_json writes for the values above. The map is taken over and each file is released
// once written, so a big map and its text are never both held whole.
void write_repo_map(JsonWriter& out, RepoMap map);
void write_symbol_hit(JsonWriter& out, const SymbolHit& hit);
void write_fuzzy_hit(JsonWriter& out, const FuzzyHit& hit);
void write_call_graph(JsonWriter& out, const CallGraph& graph);
void write_patch_outcome(JsonWriter& out, const PatchOutcome& outcome);

// Stable sorts: score descending, then symbol, file (byte order), line.
void sort_fuzzy_hits(std::vector<FuzzyHit>& hits);
// Stable sort: caller, file (byte order), line.
void sort_call_edges(std::vector<CallEdge>& edges);

}  // namespace kivo
