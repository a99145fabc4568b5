// The warm-up snapshot of Java sources: what changed under a root since its last warm-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo/poisonable.hpp"
#include "kivo/result.hpp"

namespace kivo::adapter {

// Path text of each Java source found, with its last-write time in whole seconds since the
// epoch; sorted by path bytes, one entry per path. Sorted lists compare in one linear merge,
// which beats hashing a hundred thousand paths twice.
using WarmupSnapshot = std::vector<std::pair<std::string, uint64_t>>;
// Root text -> the snapshot last taken of it. Nothing removes an entry.
using WarmupSnapshotMap = std::unordered_map<std::string, WarmupSnapshot>;
using WarmupSnapshotStore = Poisonable<WarmupSnapshotMap>;

struct WarmupResult {
  std::vector<std::string> changed_files;  // sorted by bytes
  uint64_t reindexed_files = 0;
};

// Scans root without a lock, then compares with and replaces the store's snapshot of it.
Result<WarmupResult> refresh_warmup_snapshot(WarmupSnapshotStore& store, std::string root);

// Records every Java source under directory into snapshot, following links to directories;
// a path recorded again replaces its earlier time.
Status collect_java_files(std::string_view directory, WarmupSnapshot& snapshot);

}  // namespace kivo::adapter
