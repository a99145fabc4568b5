// The directory walker: an explicit stack of directories, each read whole when it is opened,
// so the walk needs no recursion and holds only a few descriptors however deep the tree.
// Every system call gets one name relative to an open directory, so depth never runs into
// PATH_MAX.
#include "kivo/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "kivo/fd.hpp"
#include "kivo/os_error.hpp"
#include "kivo/path_text.hpp"

namespace kivo {
namespace {

// Directories one walk holds open at once. Several walks run at the same time on the worker
// threads, and every descriptor counts against the process's limit. Past the bound the
// shallowest directory is closed (its entries are in memory already) and opened again when
// the walk comes back to it; trees with pending siblings at more than ten levels are rare.
constexpr size_t kMaxOpenDirs = 10;
constexpr size_t kDentsBufferSize = 64 * 1024;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;
// The system resolves at most 40 links in one path (ELOOP past that).
constexpr size_t kMaxLinksInOnePath = 32;

enum Kind : uint8_t { kDir = 1, kFile = 2, kLink = 4 };

uint8_t kind_of_mode(mode_t mode) {
  return S_ISDIR(mode) ? kDir : S_ISREG(mode) ? kFile : S_ISLNK(mode) ? kLink : 0;
}

struct Child {
  uint32_t name_offset;
  uint32_t name_size;
  uint8_t kind;  // Kind bits
  int error;     // errno when the entry could not be examined, else 0
};

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

struct DirIdHash {
  size_t operator()(const DirId& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.ino) * 0x9E3779B97F4A7C15ULL ^
                                 static_cast<uint64_t>(id.dev));
  }
};

struct Frame {
  size_t path_len = 0;  // the walk's path buffer holds this directory's path up to here
  size_t name_len = 0;  // its last component
  size_t depth = 0;
  bool via_link = false;  // entered through a link
  Fd fd;                  // closed when the bound needs the room
  DirId id{};
  // All entry names back to back, each followed by a NUL so it can go to the system as it is.
  std::string names;
  std::vector<Child> children;
  size_t next = 0;        // children[next - 1] is the entry being visited or walked
  int listing_error = 0;  // the listing stopped here, after the children above

  bool pending() const { return next < children.size(); }
  const char* name_of(const Child& c) const { return names.data() + c.name_offset; }
};

bool is_dot_or_dotdot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

bool same_directory(int fd, const DirId& id) {
  const auto st = stat_fd(fd);
  return st && st->st_dev == id.dev && st->st_ino == id.ino;
}

class Walk {
 public:
  Walk(const WalkOptions& options, const WalkVisitor& visit)
      : options_(options), visit_(visit), buffer_(kDentsBufferSize) {}

  void run(std::string_view root) {
    if (!visit_root(root)) return;
    while (used_ > 0) {
      if (!step()) return;
    }
  }

 private:
  int child_flags() const { return options_.follow_links ? kDirFlags : kDirFlags | O_NOFOLLOW; }

  bool emit() {
    control_ = visit_(entry_);
    return control_ != WalkControl::kStop;
  }

  // Describes the entry whose path is in the buffer; name_len bytes of it are its name.
  void set_entry(size_t name_len, size_t depth, uint8_t kind, int dir_fd) {
    entry_.name = std::string_view(entry_.path.data() + entry_.path.size() - name_len, name_len);
    entry_.depth = depth;
    entry_.is_error = false;
    entry_.error.clear();
    entry_.listing_stopped = false;
    entry_.is_symlink = (kind & kLink) != 0;
    entry_.is_dir = (kind & kDir) != 0;
    entry_.is_file = (kind & kFile) != 0;
    entry_.dir_fd = dir_fd;
  }

  bool emit_error(size_t name_len, size_t depth, std::string text, bool listing_stopped = false) {
    set_entry(name_len, depth, 0, -1);
    entry_.is_error = true;
    entry_.error = std::move(text);
    entry_.listing_stopped = listing_stopped;
    return emit();
  }

  bool visit_root(std::string_view root) {
    entry_.path.assign(root);
    if (has_nul_byte(root)) return emit_error(root.size(), 0, std::string(kNulInPathText));
    struct stat st;
    if (::lstat(entry_.path.c_str(), &st) != 0)
      return emit_error(root.size(), 0, last_os_error_text());
    uint8_t kind = kind_of_mode(st.st_mode);
    // A root link is followed when it leads somewhere; a dangling one is just a link.
    if (kind == kLink && ::stat(entry_.path.c_str(), &st) == 0) kind |= kind_of_mode(st.st_mode);
    set_entry(root.size(), 0, kind, -1);
    if (!emit()) return false;
    if (!entry_.is_dir || control_ == WalkControl::kSkip) return true;
    auto fd = Fd::open(entry_.path, kDirFlags);
    if (!fd) return emit_error(root.size(), 0, std::move(fd).error().message);
    return enter(std::move(*fd), root.size(), 0, false);
  }

  // What a listed entry is. A metadata read is needed only where the listing does not say,
  // and for links when they are followed.
  uint8_t examine(int dir_fd, const char* name, unsigned char type, int& error) const {
    uint8_t kind = 0;
    struct stat st;
    switch (type) {
      // clang-format off
      case DT_DIR: return kDir;
      case DT_REG: return kFile;
      case DT_LNK: kind = kLink; break;
      // clang-format on
      case DT_UNKNOWN:
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // A followed walk asks only whether it is a directory, and it is not one.
          if (!options_.follow_links) error = errno;
          return 0;
        }
        kind = kind_of_mode(st.st_mode);
        break;
      default:
        return 0;
    }
    if (kind != kLink || !options_.follow_links) return kind;
    // A dangling link stays a link to nothing.
    if (::fstatat(dir_fd, name, &st, 0) == 0) kind |= kind_of_mode(st.st_mode);
    return kind;
  }

  // Reads the whole listing of frame's open directory. When subdirectories go last, the other
  // entries are reported straight from the listing (nothing of them is kept) and only the
  // subdirectories wait in the frame. A listing error is kept for when the frame is done; the
  // entries before it stay. Returns false when the visitor stopped the walk.
  bool read_listing(Frame& frame) {
    const int fd = frame.fd.get();
    for (;;) {
      const ssize_t n = ::getdents64(fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) frame.listing_error = errno;
        return true;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buffer_.data() + off);
        off += d->d_reclen;
        if (is_dot_or_dotdot(d->d_name)) continue;
        const auto len = static_cast<uint32_t>(std::strlen(d->d_name));
        int error = 0;
        const uint8_t kind = examine(fd, d->d_name, d->d_type, error);
        if (options_.subdirectories_last && (kind & kDir) == 0) {
          if (!report(frame, d->d_name, len, kind, error)) return false;
          continue;
        }
        frame.children.push_back({static_cast<uint32_t>(frame.names.size()), len, kind, error});
        frame.names.append(d->d_name, len + 1);
      }
    }
  }

  // Reports the entry name of dir, its path built in the buffer.
  bool report(const Frame& dir, const char* name, uint32_t len, uint8_t kind, int error) {
    entry_.path.resize(dir.path_len);
    if (entry_.path.empty() || entry_.path.back() != '/') entry_.path.push_back('/');
    entry_.path.append(name, len);
    if (error != 0) return emit_error(len, dir.depth + 1, os_error_text(error));
    set_entry(len, dir.depth + 1, kind, dir.fd.get());
    return emit();
  }

  // Takes over fd, the directory whose path is in the buffer, and lists it, unless a followed
  // walk has been in it already (a cycle, or a second path to it: nothing more is reported).
  bool enter(Fd fd, size_t name_len, size_t depth, bool via_link) {
    const auto st = stat_fd(fd.get());
    if (!st) return emit_error(name_len, depth, st.error().message);
    const DirId id{st->st_dev, st->st_ino};
    if (options_.follow_links && !seen_.insert(id).second) return true;
    // Frames above used_ are kept for the room their names and children took.
    if (used_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[used_++];
    frame.path_len = entry_.path.size();
    frame.name_len = name_len;
    frame.depth = depth;
    frame.via_link = via_link;
    frame.id = id;
    frame.names.clear();
    frame.children.clear();
    frame.next = 0;
    frame.listing_error = 0;
    hold(used_ - 1, std::move(fd));
    return read_listing(frame);
  }

  void hold(size_t index, Fd fd) {
    frames_[index].fd = std::move(fd);
    open_.push_back(index);
  }

  Fd take_fd(size_t index) {
    Fd fd = std::move(frames_[index].fd);
    if (fd) open_.erase(std::find(open_.begin(), open_.end(), index));
    return fd;
  }

  // Closes the shallowest descriptors (the last to be needed again), never the top's, until
  // need more fit under the bound.
  void make_room(size_t need) {
    while (open_.size() + need > kMaxOpenDirs) {
      size_t victim = SIZE_MAX;
      for (const size_t i : open_) {
        if (i + 1 != used_) victim = std::min(victim, i);
      }
      if (victim == SIZE_MAX) return;
      take_fd(victim);
    }
  }

  // Visits the next entry of the innermost directory, or leaves that directory when it is done.
  bool step() {
    const size_t top = used_ - 1;
    return frames_[top].pending() ? visit_next(top) : leave();
  }

  bool visit_next(size_t top) {
    const Frame& dir = frames_[top];
    const Child child = dir.children[dir.next];
    frames_[top].next++;
    const char* name = dir.name_of(child);
    if (!report(dir, name, child.name_size, child.kind, child.error)) return false;
    if ((child.kind & kDir) == 0 || control_ == WalkControl::kSkip) return true;
    make_room(1);
    auto fd = dir.fd ? Fd::open_at(dir.fd.get(), name, child_flags())
                     : Fd::open_at(AT_FDCWD, entry_.path.c_str(), child_flags());
    const size_t depth = dir.depth + 1;
    if (!fd) return emit_error(child.name_size, depth, std::move(fd).error().message);
    return enter(std::move(*fd), child.name_size, depth, (child.kind & kLink) != 0);
  }

  bool leave() {
    const size_t top = used_ - 1;
    const Frame& done = frames_[top];
    if (done.listing_error != 0) {
      entry_.path.resize(done.path_len);
      if (!emit_error(done.name_len, done.depth, os_error_text(done.listing_error), true))
        return false;
    }
    Fd child = take_fd(top);
    --used_;
    if (top > 0 && !frames_[top - 1].fd) reopen(top - 1, std::move(child));
    return true;
  }

  // The directory of frames_[to], opened from at (the descriptor of frames_[from]) along the
  // names the walk took: as many names to a call as one path may hold.
  Result<Fd> open_down(int at, size_t from, size_t to) {
    Fd current;  // empty while at, which is not ours, is the base
    for (size_t k = from; k < to;) {
      const size_t start = frames_[k + 1].path_len - frames_[k + 1].name_len;
      size_t m = k + 1;
      size_t links = frames_[m].via_link;
      while (m < to && frames_[m + 1].path_len - start < PATH_MAX &&
             links + frames_[m + 1].via_link <= kMaxLinksInOnePath) {
        links += frames_[++m].via_link;
      }
      hop_.assign(entry_.path, start, frames_[m].path_len - start);
      auto next = Fd::open_at(current ? current.get() : at, hop_.c_str(), child_flags());
      if (!next) return next;
      current = std::move(*next);
      k = m;
    }
    return current;
  }

  // Gives frames_[index] a descriptor again when the walk comes back to it: through ".." of
  // the child just left (no path to resolve; taken even when no entry is left, as the way
  // further up), else, when entries are left, down from the nearest ancestor still open (or
  // from the root's path). It must be the same directory as before (".." of a directory
  // entered through a link is elsewhere); when it is not, the frame goes on by paths.
  void reopen(size_t index, Fd child) {
    if (child) {
      make_room(2);  // the child is still open while its ".." is opened
      auto up = Fd::open_at(child.get(), "..", kDirFlags);
      child.reset();
      if (up && same_directory(up->get(), frames_[index].id)) {
        hold(index, std::move(*up));
        return;
      }
    }
    if (!frames_[index].pending()) return;
    make_room(2);  // the one on the way and the next
    size_t k = index;
    while (k > 0 && !frames_[k - 1].fd) --k;
    auto fd = k == 0 ? Fd::open(entry_.path.substr(0, frames_[0].path_len), kDirFlags)
                     : open_down(frames_[k - 1].fd.get(), k - 1, k);
    // Straight down to a few levels above, then one level at a time, keeping the descriptors
    // of directories with entries left: the walk is back in them soon.
    const size_t near = index > kMaxOpenDirs / 2 ? index - kMaxOpenDirs / 2 : 0;
    if (fd && k < near) {
      fd = open_down(fd->get(), k, near);
      k = near;
    }
    for (; fd && k < index; ++k) {
      auto next = open_down(fd->get(), k, k + 1);
      if (frames_[k].pending() && open_.size() + 2 < kMaxOpenDirs &&
          same_directory(fd->get(), frames_[k].id))
        hold(k, std::move(*fd));
      fd = std::move(next);
    }
    if (fd && same_directory(fd->get(), frames_[index].id)) hold(index, std::move(*fd));
  }

  const WalkOptions options_;
  const WalkVisitor& visit_;
  std::vector<char> buffer_;
  std::vector<Frame> frames_;  // frames_[0, used_) are the directories being walked
  size_t used_ = 0;
  std::vector<size_t> open_;  // the frames holding a descriptor, at most kMaxOpenDirs
  std::unordered_set<DirId, DirIdHash> seen_;
  std::string hop_;                               // the names of one open_down call
  WalkEntry entry_;                               // its path is the buffer the walk builds paths in
  WalkControl control_ = WalkControl::kContinue;  // what the visitor said of the last entry
};

}  // namespace

void walk_tree(std::string_view root, const WalkOptions& options, const WalkVisitor& visit) {
  Walk walk(options, visit);
  walk.run(root);
}

}  // namespace kivo
