// JSON form of the result records and the two list orders. Answers are written straight into
// text; the tree form (a Json object keeps its keys in byte order, so here the fields go in by
// declaration order) serves where a value is wanted, and is the reference the text is checked
// against.
#include "kivo/records.hpp"

#include <algorithm>
#include <utility>

namespace kivo {
namespace {

template <class T, class Writer>
Json list_to_value(const std::vector<T>& items, Writer writer) {
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(items.size());
  for (const auto& item : items) array.push_back(writer(item));
  return array;
}

}  // namespace

Json symbol_def_to_value(const SymbolDef& def) {
  Json out = Json::object();
  out["name"] = def.name;
  out["signature"] = def.signature;
  out["line"] = def.line;
  return out;
}

Json file_symbols_to_value(const FileSymbols& file) {
  Json out = Json::object();
  out["path"] = file.path;
  out["classes"] = list_to_value(file.classes, symbol_def_to_value);
  out["methods"] = list_to_value(file.methods, symbol_def_to_value);
  return out;
}

Json repo_map_to_value(RepoMap map) {
  Json out = Json::object();
  out["root"] = std::move(map.root);
  out["language"] = std::move(map.language);
  out["files"] = list_to_value(map.files, file_symbols_to_value);
  return out;
}

Json symbol_hit_to_value(SymbolHit hit) {
  Json out = Json::object();
  out["symbol"] = std::move(hit.symbol);
  out["file"] = std::move(hit.file);
  out["line"] = hit.line;
  out["signature"] = std::move(hit.signature);
  out["kind"] = std::move(hit.kind);
  return out;
}

Json fuzzy_hit_to_value(const FuzzyHit& hit) {
  Json out = Json::object();
  out["symbol"] = hit.symbol;
  out["file"] = hit.file;
  out["line"] = hit.line;
  out["signature"] = hit.signature;
  out["kind"] = hit.kind;
  out["score"] = hit.score;
  out["match_type"] = hit.match_type;
  return out;
}

Json call_edge_to_value(const CallEdge& edge) {
  Json out = Json::object();
  out["caller"] = edge.caller;
  out["callee"] = edge.callee;
  out["file"] = edge.file;
  out["line"] = edge.line;
  return out;
}

Json call_graph_to_value(CallGraph graph) {
  Json out = Json::object();
  out["symbol"] = std::move(graph.symbol);
  out["depth"] = graph.depth;
  out["provider"] = std::move(graph.provider);
  out["calls"] = list_to_value(graph.calls, call_edge_to_value);
  out["truncated"] = graph.truncated;
  return out;
}

Json patch_outcome_to_value(PatchOutcome outcome) {
  Json out = Json::object();
  out["target_file"] = std::move(outcome.target_file);
  out["backup_file"] = std::move(outcome.backup_file);
  out["replacements"] = outcome.replacements;
  return out;
}

namespace {

void write_symbol_defs(JsonWriter& out, std::string_view key, const std::vector<SymbolDef>& defs) {
  out.attribute_array(key, [&] {
    for (const SymbolDef& def : defs) {
      out.object([&] {
        out.attribute("line", def.line);
        out.attribute("name", def.name);
        out.attribute("signature", def.signature);
      });
    }
  });
}

void write_call_edge(JsonWriter& out, const CallEdge& edge) {
  out.object([&] {
    out.attribute("callee", edge.callee);
    out.attribute("caller", edge.caller);
    out.attribute("file", edge.file);
    out.attribute("line", edge.line);
  });
}

// The written size when nothing needs an escape, line numbers counted at ten digits.
size_t unescaped_size(const RepoMap& map) {
  constexpr size_t kPerDef = sizeof(R"({"line":,"name":"","signature":""},)") + 10;
  constexpr size_t kPerFile = sizeof(R"({"classes":[],"methods":[],"path":""},)");
  size_t n = 64 + map.root.size();
  for (const FileSymbols& file : map.files) {
    n += kPerFile + file.path.size();
    for (const auto* defs : {&file.classes, &file.methods})
      for (const SymbolDef& def : *defs) n += kPerDef + def.name.size() + def.signature.size();
  }
  return n;
}

}  // namespace

// Members go in by key byte order here, not by declaration order.
void write_repo_map(JsonWriter& out, RepoMap map) {
  out.reserve(unescaped_size(map));
  out.object([&] {
    out.attribute_array("files", [&] {
      for (FileSymbols& file : map.files) {
        out.object([&] {
          write_symbol_defs(out, "classes", file.classes);
          write_symbol_defs(out, "methods", file.methods);
          out.attribute("path", file.path);
        });
        file = FileSymbols{};
      }
    });
    out.attribute("language", map.language);
    out.attribute("root", map.root);
  });
}

void write_symbol_hit(JsonWriter& out, const SymbolHit& hit) {
  out.object([&] {
    out.attribute("file", hit.file);
    out.attribute("kind", hit.kind);
    out.attribute("line", hit.line);
    out.attribute("signature", hit.signature);
    out.attribute("symbol", hit.symbol);
  });
}

void write_fuzzy_hit(JsonWriter& out, const FuzzyHit& hit) {
  out.object([&] {
    out.attribute("file", hit.file);
    out.attribute("kind", hit.kind);
    out.attribute("line", hit.line);
    out.attribute("match_type", hit.match_type);
    out.attribute("score", hit.score);
    out.attribute("signature", hit.signature);
    out.attribute("symbol", hit.symbol);
  });
}

void write_call_graph(JsonWriter& out, const CallGraph& graph) {
  out.object([&] {
    out.attribute_array("calls", [&] {
      for (const CallEdge& edge : graph.calls) write_call_edge(out, edge);
    });
    out.attribute("depth", graph.depth);
    out.attribute("provider", graph.provider);
    out.attribute("symbol", graph.symbol);
    out.attribute("truncated", graph.truncated);
  });
}

void write_patch_outcome(JsonWriter& out, const PatchOutcome& outcome) {
  out.object([&] {
    out.attribute("backup_file", outcome.backup_file);
    out.attribute("replacements", outcome.replacements);
    out.attribute("target_file", outcome.target_file);
  });
}

// std::string compares through char_traits<char>, which orders bytes as unsigned values with
// a proper prefix first: exactly the text order the lists need.
void sort_fuzzy_hits(std::vector<FuzzyHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const FuzzyHit& a, const FuzzyHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (const int c = a.symbol.compare(b.symbol); c != 0) return c < 0;
    if (const int c = a.file.compare(b.file); c != 0) return c < 0;
    return a.line < b.line;
  });
}

void sort_call_edges(std::vector<CallEdge>& edges) {
  std::stable_sort(edges.begin(), edges.end(), [](const CallEdge& a, const CallEdge& b) {
    if (const int c = a.caller.compare(b.caller); c != 0) return c < 0;
    if (const int c = a.file.compare(b.file); c != 0) return c < 0;
    return a.line < b.line;
  });
}

}  // namespace kivo
