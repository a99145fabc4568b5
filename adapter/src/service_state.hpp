// Everything the service remembers between requests. The running service owns one and hands
// it to every request; a test builds its own and calls the router in memory.
#pragma once

#include <atomic>

#include "kivo/cached_call_graph.hpp"
#include "kivo/patch.hpp"
#include "project_context.hpp"
#include "warmup.hpp"

namespace kivo::adapter {

struct ServiceState {
  ServiceState() = default;
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // False at start; only system.warmup sets it, nothing resets it.
  std::atomic<bool> warmed_up{false};
  ActiveProjectRegistry active_projects;
  WarmupSnapshotStore warmup_snapshots;
  CallGraphCache call_graph_cache;
  PatchLocks patch_locks;
};

}  // namespace kivo::adapter
