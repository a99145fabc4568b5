// The warmed-up flag, the warm-up snapshot of Java sources, and language detection.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo/json.hpp"
#include "kivo/poisonable.hpp"
#include "kivo/result.hpp"

namespace kivo::adapter {

// False at start; only system.warmup sets it, nothing resets it.
std::atomic<bool>& warmed_up();

// Path text of each Java source found, with its last-write time in whole seconds since the
// epoch; sorted by path bytes, one entry per path. Sorted lists compare in one linear merge,
// which beats hashing a hundred thousand paths twice.
using WarmupSnapshot = std::vector<std::pair<std::string, uint64_t>>;
// Root text -> the snapshot last taken of it. Process-wide, created on first use.
using WarmupSnapshotMap = std::unordered_map<std::string, WarmupSnapshot>;
Poisonable<WarmupSnapshotMap>& warmup_snapshot_store();

struct WarmupResult {
  std::vector<std::string> changed_files;  // sorted by bytes
  uint64_t reindexed_files = 0;
};

Result<WarmupResult> refresh_warmup_snapshot(std::string root);

// Records every Java source under directory into snapshot, following links to directories;
// a path recorded again replaces its earlier time.
Status collect_java_files(std::string_view directory, WarmupSnapshot& snapshot);

// "typescript", "java", or the payload's own lower-cased "language".
std::string resolve_language(const Json& payload, std::string_view root);

}  // namespace kivo::adapter
