// The recursive directory walker behind the repository map, the call graph's script check
// and the project fingerprint. The root comes first (followed when it is a link to a
// directory), then every entry below it depth first, each directory's entries right after it
// in the order the system lists them. Links below the root are reported, never entered.
// Entries that cannot be read are reported as errors; callers skip them. A directory that
// cannot be listed is reported itself, then followed by an error entry with its path.
// Each directory is read whole into memory when it is opened, and at most ten stay open.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kivo {

struct WalkEntry {
  std::string path;         // root text, then the names joined with "/"
  std::string_view name;    // last component of path (the root's own text for the root)
  size_t depth = 0;         // 0 for the root
  bool is_error = false;    // error entry: only path (when known) and error are meaningful
  std::string error;        // display text of the failure
  bool is_symlink = false;  // the entry itself is a symbolic link
  bool is_dir = false;      // a directory the walk descends into
  // A regular file, judged without following links; for the root, through a link it is.
  bool is_file = false;
  // An open descriptor of the parent directory, valid only during the visit, for openat and
  // fstatat relative to it (cheaper than resolving path, and works past PATH_MAX). -1 for the
  // root, and when the parent could not be held open: then use path.
  int dir_fd = -1;
};

enum class WalkControl { Continue, Stop };

// Calls visit once per entry, in walk order, until it returns Stop or the walk ends.
void walk_tree(std::string_view root, const std::function<WalkControl(const WalkEntry&)>& visit);

}  // namespace kivo
