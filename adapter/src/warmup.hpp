// The warmed-up flag, the warm-up snapshot of Java sources, and language detection.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kivo/json.hpp"
#include "kivo/result.hpp"

namespace kivo::adapter {

// False at start; only system.warmup sets it, nothing resets it.
std::atomic<bool>& warmed_up();

struct WarmupResult {
  std::vector<std::string> changed_files;  // sorted by bytes
  uint64_t reindexed_files = 0;
};

Result<WarmupResult> refresh_warmup_snapshot(std::string root);

// "typescript", "java", or the payload's own lower-cased "language".
std::string resolve_language(const Json& payload, std::string_view root);

}  // namespace kivo::adapter
