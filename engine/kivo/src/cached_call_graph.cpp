// The call-graph cache and the project fingerprint that decides whether an answer still holds.
#include "kivo/cached_call_graph.hpp"

#include <sys/stat.h>

#include <optional>
#include <stdexcept>

#include "kivo/lsp_call_graph.hpp"
#include "kivo/text.hpp"
#include "kivo/walker.hpp"

namespace kivo {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr int kRotation = 13;

ProjectFingerprint rotate_left(ProjectFingerprint v, int bits) {
  return (v << bits) | (v >> (128 - bits));
}

std::optional<CallGraph> cached(CallGraphCache& cache, const std::string& key,
                                ProjectFingerprint fp) {
  auto guard = cache.lock();
  if (guard.poisoned()) return std::nullopt;
  auto it = guard->find(key);
  if (it == guard->end() || it->second.fingerprint != fp) return std::nullopt;
  return it->second.graph;  // a deep copy
}

void store(CallGraphCache& cache, const std::string& key, ProjectFingerprint fp,
           const CallGraph& graph) {
  // Copied before the lock is taken; the entry it replaces is freed after it is released.
  CallGraphCacheEntry entry{fp, graph};
  auto guard = cache.lock();
  if (guard.poisoned()) return;
  std::swap(guard->try_emplace(key).first->second, entry);
}

}  // namespace

ProjectFingerprint compute_project_fingerprint(std::string_view root) {
  ProjectFingerprint fp = kFnvOffsetBasis;
  // The value depends on walk order: plain pre-order, links below the root not entered.
  constexpr WalkOptions kFingerprintWalk{.follow_links = false, .subdirectories_last = false};
  walk_tree(root, kFingerprintWalk, [&](const WalkEntry& entry) {
    if (entry.is_error || entry.is_dir || !has_script_extension(entry.name)) {
      return WalkControl::kContinue;
    }
    // One metadata read serves both the regular-file test and the time and size.
    struct stat st;
    if (::stat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return WalkControl::kContinue;
    if (st.st_mtim.tv_sec >= 0) {
      const ProjectFingerprint ms = static_cast<ProjectFingerprint>(st.st_mtim.tv_sec) * 1000u +
                                    static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
      fp ^= ms * kFnvPrime;
    }
    fp = rotate_left(fp, kRotation) ^ static_cast<uint64_t>(st.st_size);
    return WalkControl::kContinue;
  });
  return fp;
}

std::string call_graph_cache_key(std::string_view root, std::string_view symbol, uint64_t depth) {
  std::string key;
  key.reserve(root.size() + symbol.size() + 24);
  key.append(root).push_back('|');
  key.append(symbol).push_back('|');
  key.append(std::to_string(depth));
  return key;
}

Result<CallGraph> call_graph(CallGraphCache& cache, std::string_view root, std::string_view symbol,
                             uint64_t depth) {
  const std::string_view trimmed = trim_unicode_white_space(symbol);
  if (trimmed.empty()) {
    CallGraph empty;
    empty.depth = depth;
    return empty;
  }
  // Walked on every call, hits included, and with no lock held.
  const ProjectFingerprint fp = compute_project_fingerprint(root);
  const std::string key = call_graph_cache_key(root, trimmed, depth);
  if (auto hit = cached(cache, key, fp)) return std::move(*hit);

  auto computed = lsp_call_graph(root, trimmed, depth);
  if (!computed) return computed;  // failures leave no trace
  store(cache, key, fp, *computed);
  return computed;
}

void break_call_graph_cache_lock(CallGraphCache& cache) {
  try {
    auto guard = cache.lock();
    throw std::runtime_error("abandoned while held");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace kivo
