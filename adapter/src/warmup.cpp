// The warm-up snapshot of Java sources.
#include "warmup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "kivo/os_error.hpp"
#include "kivo/path_text.hpp"
#include "kivo/source_files.hpp"
#include "kivo/text.hpp"
#include "kivo/walker.hpp"

namespace kivo::adapter {

namespace {

constexpr std::string_view kReadDirFailed = "read_dir failed for ";
constexpr std::string_view kReadDirEntryFailed = "read_dir entry failed: ";
constexpr std::string_view kStorePoisoned = "warmup snapshot lock poisoned";
// Any letter case, and a link as it stands; the Java index takes ".java" only, through links
// (engine/kivo/src/repo_map.cpp).
bool is_java_name(std::string_view name) { return is_java_file_name(name, LetterCase::kAny); }

uint64_t seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// Whole seconds since the epoch; a time before it counts as now.
uint64_t epoch_seconds(const struct timespec& t) {
  return t.tv_sec < 0 ? seconds_now() : static_cast<uint64_t>(t.tv_sec);
}

std::string read_dir_failed(std::string_view path, std::string_view error) {
  std::string text(kReadDirFailed);
  text += path_display(path);
  text += ": ";
  text += error;
  return text;
}

// Unlike the Java walk, links to directories are entered: a project's sources may sit behind
// one. Each directory is walked once, under its first path, so cycles end. A directory's
// files come before its subdirectories, as this scan has always taken them.
constexpr WalkOptions kWarmupWalk{.follow_links = true, .subdirectories_last = true};

bool metadata_readable(const std::string& path) {
  struct stat st;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// Sorted by path; of entries with one path (invalid names that read alike) the last stays.
void settle(WarmupSnapshot& snapshot) {
  auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(snapshot.begin(), snapshot.end(), by_path);
  size_t kept = 0;
  for (size_t i = 0; i < snapshot.size(); ++i) {
    if (kept > 0 && snapshot[kept - 1].first == snapshot[i].first) {
      snapshot[kept - 1].second = snapshot[i].second;
    } else {
      if (kept != i) snapshot[kept] = std::move(snapshot[i]);
      ++kept;
    }
  }
  snapshot.resize(kept);
}

// Paths that are new, changed or gone since previous, in byte order: one merge of two
// sorted lists.
std::vector<std::string> changed_paths(const WarmupSnapshot& current,
                                       const WarmupSnapshot* previous) {
  std::vector<std::string> changed;
  if (previous == nullptr) {
    changed.reserve(current.size());
    for (const auto& entry : current) changed.push_back(entry.first);
    return changed;
  }
  auto now = current.begin();
  auto before = previous->begin();
  while (now != current.end() && before != previous->end()) {
    const int order = now->first.compare(before->first);
    if (order < 0) {
      changed.push_back((now++)->first);
    } else if (order > 0) {
      changed.push_back((before++)->first);
    } else {
      if (now->second != before->second) changed.push_back(now->first);
      ++now;
      ++before;
    }
  }
  for (; now != current.end(); ++now) changed.push_back(now->first);
  for (; before != previous->end(); ++before) changed.push_back(before->first);
  return changed;
}

}  // namespace

Status collect_java_files(std::string_view directory, WarmupSnapshot& snapshot) {
  Status status;
  walk_tree(directory, kWarmupWalk, [&](const WalkEntry& e) {
    if (e.is_error) {
      status = fail(e.listing_stopped ? std::string(kReadDirEntryFailed) + e.error
                                      : read_dir_failed(e.path, e.error));
      return WalkControl::kStop;
    }
    if (e.depth == 0 && !e.is_dir) {
      status = fail(read_dir_failed(e.path, os_error_text(ENOTDIR)));
      return WalkControl::kStop;
    }
    if (e.is_dir || !is_java_name(e.name)) return WalkControl::kContinue;
    // The entry's own time: a link's, not its target's.
    struct stat st;
    if (::fstatat(e.at_fd(), e.at_name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return WalkControl::kContinue;  // gone since the listing: it is not there to record
    }
    const uint64_t seconds = epoch_seconds(st.st_mtim);
    if (is_valid_utf8(e.path)) {
      snapshot.emplace_back(e.path, seconds);
    } else {
      snapshot.emplace_back(utf8_lossy(e.path), seconds);
    }
    return WalkControl::kContinue;
  });
  if (status.ok()) settle(snapshot);
  return status;
}

Result<WarmupResult> refresh_warmup_snapshot(WarmupSnapshotStore& store, std::string root) {
  WarmupSnapshot snapshot;
  // A root that cannot be reached is an empty project, not an error.
  if (metadata_readable(root)) {
    if (Status scanned = collect_java_files(root, snapshot); !scanned.ok()) {
      return fail(std::move(scanned.error()));
    }
  }
  std::string key = path_display(root);

  WarmupSnapshot replaced;  // freed after the lock is released
  WarmupResult result;
  {
    auto snapshots = store.lock();
    if (snapshots.poisoned()) return fail(std::string(kStorePoisoned));
    auto it = snapshots->find(key);
    // Both lists are sorted, so the merge yields the changed paths in byte order.
    result.changed_files = changed_paths(snapshot, it == snapshots->end() ? nullptr : &it->second);
    if (it == snapshots->end()) {
      snapshots->emplace(std::move(key), std::move(snapshot));
    } else {
      replaced = std::exchange(it->second, std::move(snapshot));
    }
  }
  result.reindexed_files = result.changed_files.size();
  return result;
}

}  // namespace kivo::adapter
