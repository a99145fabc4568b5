// The library's public call-graph operation: a process-wide cache in front of the language
// server, valid while the project's script files keep their write times and sizes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo/records.hpp"
#include "kivo/result.hpp"

namespace kivo {

// 128 bits, all arithmetic modulo 2^128.
__extension__ typedef unsigned __int128 ProjectFingerprint;

// Trims the symbol (an empty one answers an empty graph at once), walks the root for its
// fingerprint, answers a hit from the cache, and otherwise asks the language server and
// keeps a successful answer. root is used as given, as text and as a path.
Result<CallGraph> call_graph(std::string_view root, std::string_view symbol, uint64_t depth);

// FNV-style mix of the last-write time (whole ms, when not before the epoch) and the size of
// every script file under root, in walk order.
ProjectFingerprint compute_project_fingerprint(std::string_view root);

// "{root}|{trimmed symbol}|{depth}", nothing escaped.
std::string call_graph_cache_key(std::string_view root, std::string_view symbol, uint64_t depth);

// Leaves the cache's lock broken, as a failure while it was held would. For tests.
void break_call_graph_cache_lock();

}  // namespace kivo
