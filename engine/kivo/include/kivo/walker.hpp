// The one directory walker: the repository map, the call graph's script check, the project
// fingerprint, the warm-up and the language detection all walk trees with it.
//
// The root comes first (followed when it is a link to a directory), then every entry below it
// depth first, each directory's entries right after it in the order the system lists them,
// with no depth limit. Entries that cannot be read are reported as errors; callers skip them
// or fail on them. A directory that cannot be opened is reported itself, then followed by an
// error entry with its path. A listing that stops with an error keeps the entries listed
// before it; the error entry comes after them (and after everything below them).
#pragma once

#include <fcntl.h>

#include <functional>
#include <string>
#include <string_view>

namespace kivo {

struct WalkOptions {
  // Enter links to directories. Each directory is then remembered by its device and inode for
  // the whole walk and entered once: link cycles end, and a directory reached by two paths is
  // walked under the first one only (its entry is reported again, its contents are not).
  // Off: links below the root are reported as entries and never entered.
  bool follow_links = false;
  // Within each directory, its subdirectories come after all its other entries (each group in
  // listing order) instead of each where the listing has it.
  bool subdirectories_last = false;
};

struct WalkEntry {
  std::string path;       // root text, then the names joined with "/"
  std::string_view name;  // last component of path (the root's own text for the root)
  size_t depth = 0;       // 0 for the root
  bool is_error = false;  // error entry: only path, depth and the error fields are meaningful
  std::string error;      // display text of the failure
  // For an error entry: the listing of the directory at path stopped with it. Otherwise the
  // entry at path could not be opened as a directory or examined.
  bool listing_stopped = false;
  bool is_symlink = false;  // the entry itself is a symbolic link
  // A directory the walk descends into (the root through a link; with follow_links any entry
  // through a link). With follow_links an entry whose metadata cannot be read is no directory.
  bool is_dir = false;
  // A regular file: judged without following links, except for the root and with
  // follow_links, where a link counts as what it leads to.
  bool is_file = false;
  // An open descriptor of the parent directory, valid only during the visit, for openat and
  // fstatat relative to it (cheaper than resolving path, and works past PATH_MAX). -1 for the
  // root, and when the parent could not be held open: then use path.
  int dir_fd = -1;

  // The descriptor and name to give the *at system calls for this entry.
  int at_fd() const { return dir_fd >= 0 ? dir_fd : AT_FDCWD; }
  const char* at_name() const { return dir_fd >= 0 ? name.data() : path.c_str(); }
};

// kSkip for a directory: go on, but not into it (for any other entry it is kContinue).
enum class WalkControl { kContinue, kSkip, kStop };

using WalkVisitor = std::function<WalkControl(const WalkEntry&)>;

// Calls visit once per entry, in walk order, until it returns kStop or the walk ends.
void walk_tree(std::string_view root, const WalkOptions& options, const WalkVisitor& visit);

// The default walk: links below the root reported, never entered; plain pre-order.
inline void walk_tree(std::string_view root, const WalkVisitor& visit) {
  walk_tree(root, WalkOptions{}, visit);
}

}  // namespace kivo
