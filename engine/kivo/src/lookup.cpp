// Exact and fuzzy lookup. Both stream the files of the map instead of keeping it, but still
// read every file: one unreadable source fails the lookup even after a hit.
#include "kivo/lookup.hpp"

#include <string>
#include <unordered_set>

#include "kivo/repo_map.hpp"
#include "kivo/text.hpp"

namespace kivo {
namespace {

// Definition names are ASCII identifiers, so this is the fast path; anything else goes to
// the full Unicode mapping.
void lower_into(std::string_view name, std::string& out) {
  if (!is_ascii(name)) {
    out = to_lower_full(name);
    return;
  }
  out.assign(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
}

}  // namespace

std::optional<FuzzyScore> score_fuzzy_match(std::string_view name, std::string_view query) {
  // The gap as a signed 32-bit number, as the scores are.
  const auto gap = static_cast<int64_t>(name.size()) - static_cast<int64_t>(query.size());
  const int32_t d = static_cast<int32_t>(gap < 0 ? -gap : gap);
  if (name.starts_with(query))
    return FuzzyScore{kMatchPrefix, static_cast<int32_t>(10000 - int64_t{d})};
  if (name.find(query) != std::string_view::npos)
    return FuzzyScore{kMatchContains, static_cast<int32_t>(1000 - int64_t{d})};
  return std::nullopt;
}

Result<std::optional<SymbolHit>> lookup_symbol_static(std::string_view root,
                                                      std::string_view symbol) {
  std::optional<SymbolHit> hit;
  auto status = scan_java_sources(root, [&](FileSymbols& file) {
    if (hit) return;
    const auto take = [&](const std::vector<SymbolDef>& defs, std::string_view kind) {
      for (const auto& def : defs) {
        if (def.name != symbol) continue;
        hit = SymbolHit{std::string(symbol), file.path, def.line, def.signature, std::string(kind)};
        return true;
      }
      return false;
    };
    if (!take(file.classes, kKindClass)) take(file.methods, kKindMethod);
  });
  if (!status) return fail(status.error());
  return hit;
}

Result<std::vector<FuzzyHit>> lookup_symbol_fuzzy(std::string_view root, std::string_view query,
                                                  uint64_t limit) {
  const std::string q = to_lower_full(trim_unicode_white_space(query));
  if (q.empty()) return std::vector<FuzzyHit>{};

  std::vector<FuzzyHit> hits;
  // (file, kind, name): the first definition of a name and kind in a file is the one kept.
  std::unordered_set<std::string> taken;
  std::string key;
  std::string lowered;
  auto status = scan_java_sources(root, [&](FileSymbols& file) {
    const auto consider = [&](std::vector<SymbolDef>& defs, std::string_view kind) {
      for (auto& def : defs) {
        lower_into(def.name, lowered);
        const auto score = score_fuzzy_match(lowered, q);
        if (!score) continue;
        key.assign(file.path).append(1, '\0').append(kind).append(1, '\0').append(def.name);
        if (!taken.insert(key).second) continue;
        hits.push_back(FuzzyHit{std::move(def.name), file.path, def.line, std::move(def.signature),
                                std::string(kind), score->score, std::string(score->match_type)});
      }
    };
    consider(file.classes, kKindClass);
    consider(file.methods, kKindMethod);
  });
  if (!status) return fail(status.error());
  sort_fuzzy_hits(hits);
  if (hits.size() > limit) hits.resize(static_cast<size_t>(limit));
  return hits;
}

}  // namespace kivo
