// Exact and fuzzy symbol lookup over the repository map, which each call builds anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kivo/records.hpp"
#include "kivo/result.hpp"

namespace kivo {

inline constexpr std::string_view kKindClass = "class";
inline constexpr std::string_view kKindMethod = "method";
inline constexpr std::string_view kMatchPrefix = "prefix";
inline constexpr std::string_view kMatchContains = "contains";

// The first class or method whose name equals symbol byte for byte: files in walk order,
// within a file its classes before its methods. None when nothing matches.
Result<std::optional<SymbolHit>> lookup_symbol_static(std::string_view root,
                                                      std::string_view symbol);

// Definitions whose lowercased name starts with or contains the trimmed, lowercased query,
// deduplicated by (file, name, kind), in FuzzyHit order, at most limit of them. A blank
// query gives an empty list without touching the disk.
Result<std::vector<FuzzyHit>> lookup_symbol_fuzzy(std::string_view root, std::string_view query,
                                                  uint64_t limit);

struct FuzzyScore {
  std::string_view match_type;  // kMatchPrefix or kMatchContains
  int32_t score = 0;
};

// name and query both lowercased: prefix 10000 - d, contains 1000 - d, d the length gap.
std::optional<FuzzyScore> score_fuzzy_match(std::string_view name, std::string_view query);

}  // namespace kivo
