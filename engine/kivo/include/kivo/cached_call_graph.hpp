// The library's public call-graph operation: a cache in front of the language server, valid
// while the project's script files keep their write times and sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kivo/poisonable.hpp"
#include "kivo/records.hpp"
#include "kivo/result.hpp"

namespace kivo {

// 128 bits, all arithmetic modulo 2^128.
__extension__ typedef unsigned __int128 ProjectFingerprint;

struct CallGraphCacheEntry {
  ProjectFingerprint fingerprint = 0;
  CallGraph graph;
};
// Key -> the answer last computed for it. Ordered by key: lookups cost a few comparisons, and
// no key a client picks can make them degrade the way colliding hashes would. Owned by the
// caller, shared by every request it serves; a poisoned lock means the cache is bypassed.
using CallGraphCache = Poisonable<std::map<std::string, CallGraphCacheEntry, std::less<>>>;

// Trims the symbol (an empty one answers an empty graph at once), walks the root for its
// fingerprint, answers a hit from the cache, and otherwise asks the language server and
// keeps a successful answer. root is used as given, as text and as a path.
Result<CallGraph> call_graph(CallGraphCache& cache, std::string_view root, std::string_view symbol,
                             uint64_t depth);

// FNV-style mix of the last-write time (whole ms, when not before the epoch) and the size of
// every script file under root, in walk order.
ProjectFingerprint compute_project_fingerprint(std::string_view root);

// "{root}|{trimmed symbol}|{depth}", nothing escaped.
std::string call_graph_cache_key(std::string_view root, std::string_view symbol, uint64_t depth);

// Leaves the cache's lock broken, as a failure while it was held would. For tests.
void break_call_graph_cache_lock(CallGraphCache& cache);

}  // namespace kivo
