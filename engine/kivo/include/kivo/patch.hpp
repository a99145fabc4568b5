// Search/replace in one file, after saving the file's old text beside it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kivo/records.hpp"
#include "kivo/result.hpp"

namespace kivo {

// One mutex per file being patched, keyed by its canonical path (stable across the renames
// that replace it, unlike its inode). Entries go when their last user leaves. Patches that
// share one PatchLocks run one after the other for each file.
class PatchLocks {
 public:
  // Holds the file's mutex for its lifetime.
  class Held {
   public:
    Held(PatchLocks& owner, std::string key);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    PatchLocks& owner_;
    std::string key_;
    std::mutex* held_ = nullptr;
  };

 private:
  struct Slot {
    std::unique_ptr<std::mutex> mutex;
    size_t users = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
};

inline constexpr std::string_view kBackupSuffix = ".sorvadel.bak";
inline constexpr std::string_view kUnknownFileName = "unknown_file";

// Replaces every non-overlapping occurrence of search (leftmost first) by replacement.
// With no occurrence nothing is written and the outcome says 0. Otherwise the old text goes
// whole to "<name>.sorvadel.bak" beside the target first (with the target's permission bits,
// owner and group where we may), then the target is replaced by a temporary file in its
// directory with the target's owner, group, mode and extended attributes, so a crash leaves
// either the old or the new text. A target with more than one name, or whose owner a new file
// cannot take, is rewritten in place. When the target changed on disk since it was read, it
// is left as it is and the call fails with EAGAIN, so the caller can retry. Patches of one
// file that share locks run one after the other.
Result<PatchOutcome> apply_search_replace(PatchLocks& locks, std::string_view target,
                                          std::string_view search, std::string_view replacement);

// The backup path for a target: its directory part as written, then the file name (or
// "unknown_file" when it has none or it is not valid UTF-8) with ".sorvadel.bak".
std::string backup_path_for(std::string_view target);

}  // namespace kivo
