// The directory walker: an explicit stack of directories, each read whole when it is opened,
// so the walk needs no recursion and holds only a few descriptors however deep the tree.
#include "kivo/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kivo/os_error.hpp"
#include "kivo/path_text.hpp"

namespace kivo {
namespace {

// Descriptors held at once; the oldest is closed first (its entries are already in memory).
constexpr size_t kMaxOpenDirs = 10;
constexpr size_t kDentsBufferSize = 64 * 1024;

struct Child {
  uint32_t name_offset;
  uint32_t name_size;
  unsigned char type;  // d_type
};

struct Frame {
  std::string path;
  size_t depth = 0;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  // All entry names back to back, each followed by a NUL so it can go to the system as it is.
  std::string names;
  std::vector<Child> children;
  size_t next = 0;

  std::string_view name_of(const Child& c) const {
    return std::string_view(names).substr(c.name_offset, c.name_size);
  }
};

bool is_dot_or_dotdot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// Reads every entry of the open directory fd into frame, in the order the system lists them.
// Returns 0 or an errno value.
int read_entries(int fd, Frame& frame, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + off);
      off += d->d_reclen;
      if (is_dot_or_dotdot(d->d_name)) continue;
      const size_t len = std::strlen(d->d_name);
      frame.children.push_back(
          {static_cast<uint32_t>(frame.names.size()), static_cast<uint32_t>(len), d->d_type});
      frame.names.append(d->d_name, len + 1);
    }
  }
}

// Opens a directory (relative to at, or by path when at is AT_FDCWD) and reads it whole.
// Returns 0 or an errno value; on success frame.fd is open.
int open_frame(int at, const char* name, bool follow, Frame& frame, std::vector<char>& buffer) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  const int fd = ::openat(at, name, flags);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  frame.dev = st.st_dev;
  frame.ino = st.st_ino;
  if (const int e = read_entries(fd, frame, buffer); e != 0) {
    ::close(fd);
    return e;
  }
  frame.fd = fd;
  return 0;
}

bool same_directory(int fd, const Frame& frame) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == frame.dev && st.st_ino == frame.ino;
}

// Gives a frame whose descriptor was closed a new one: through ".." of the child just left
// (no path resolution, no PATH_MAX), else by its path. Stays -1 when neither is the same
// directory any more; the walk then goes on by paths.
void reopen_frame(Frame& frame, int child_fd) {
  const int candidates[2] = {
      child_fd >= 0 ? ::openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1,
      -2,
  };
  for (int fd : candidates) {
    if (fd == -2) fd = ::open(frame.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    if (same_directory(fd, frame)) {
      frame.fd = fd;
      return;
    }
    ::close(fd);
  }
}

class Walk {
 public:
  explicit Walk(const std::function<WalkControl(const WalkEntry&)>& visit)
      : visit_(visit), buffer_(kDentsBufferSize) {}
  ~Walk() {
    for (auto& f : stack_)
      if (f.fd >= 0) ::close(f.fd);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  void run(std::string_view root) {
    if (!visit_root(root)) return;
    while (!stack_.empty()) {
      if (!step()) return;
    }
  }

 private:
  bool emit() { return visit_(entry_) == WalkControl::Continue; }

  bool emit_error(std::string_view path, size_t depth, int err) {
    return emit_error_text(path, depth, os_error_text(err));
  }

  bool emit_error_text(std::string_view path, size_t depth, std::string text) {
    reset_entry(path, path.size(), depth);
    entry_.is_error = true;
    entry_.error = std::move(text);
    return emit();
  }

  void reset_entry(std::string_view path, size_t name_size, size_t depth) {
    entry_.path.assign(path);
    entry_.name = std::string_view(entry_.path).substr(entry_.path.size() - name_size);
    entry_.depth = depth;
    entry_.is_error = false;
    entry_.error.clear();
    entry_.is_symlink = false;
    entry_.is_dir = false;
    entry_.is_file = false;
    entry_.dir_fd = -1;
  }

  bool visit_root(std::string_view root) {
    if (has_nul_byte(root)) return emit_error_text(root, 0, std::string(kNulInPathText));
    const std::string path(root);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return emit_error(root, 0, errno);
    reset_entry(root, root.size(), 0);
    if (S_ISLNK(st.st_mode)) {
      entry_.is_symlink = true;
      struct stat target;
      // A root link is followed when it leads to a directory; a dangling one is just a link.
      if (::stat(path.c_str(), &target) == 0) st = target;
    }
    entry_.is_dir = S_ISDIR(st.st_mode);
    entry_.is_file = S_ISREG(st.st_mode);
    if (!emit()) return false;
    if (!entry_.is_dir) return true;
    Frame frame;
    frame.path = path;
    if (const int e = open_frame(AT_FDCWD, path.c_str(), true, frame, buffer_); e != 0)
      return emit_error(root, 0, e);
    push(std::move(frame));
    return true;
  }

  void push(Frame frame) {
    open_count_ += frame.fd >= 0;
    stack_.push_back(std::move(frame));
  }

  // Called before a directory is opened, so that even then no more than the bound are open.
  // Open descriptors are always a run at the top of the stack (the oldest is closed first,
  // and only the new top is ever reopened), so the oldest is found at once.
  void make_room() {
    if (open_count_ < kMaxOpenDirs) return;
    for (size_t i = stack_.size() - open_count_; i < stack_.size(); ++i) {
      if (stack_[i].fd >= 0) {
        ::close(stack_[i].fd);
        stack_[i].fd = -1;
        --open_count_;
        return;
      }
    }
  }

  void pop() {
    Frame& done = stack_.back();
    const int child_fd = done.fd;
    if (stack_.size() >= 2 && stack_[stack_.size() - 2].fd < 0) {
      reopen_frame(stack_[stack_.size() - 2], child_fd);
      open_count_ += stack_[stack_.size() - 2].fd >= 0;
    }
    if (child_fd >= 0) {
      ::close(child_fd);
      --open_count_;
    }
    stack_.pop_back();
  }

  // Visits the next entry of the innermost directory, or leaves that directory when it is done.
  bool step() {
    const size_t top = stack_.size() - 1;
    if (stack_[top].next == stack_[top].children.size()) {
      pop();
      return true;
    }
    const Frame& dir = stack_[top];
    const Child child = dir.children[dir.next];
    stack_[top].next++;
    const std::string_view name = dir.name_of(child);

    child_path_.assign(dir.path);
    if (child_path_.empty() || child_path_.back() != '/') child_path_.push_back('/');
    child_path_.append(name);
    const size_t depth = dir.depth + 1;

    unsigned char type = child.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      const int rc = dir.fd >= 0 ? ::fstatat(dir.fd, name.data(), &st, AT_SYMLINK_NOFOLLOW)
                                 : ::lstat(child_path_.c_str(), &st);
      if (rc != 0) return emit_error(child_path_, depth, errno);
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
                                   : DT_UNKNOWN;
    }

    reset_entry(child_path_, name.size(), depth);
    entry_.is_symlink = type == DT_LNK;
    entry_.is_dir = type == DT_DIR;
    entry_.is_file = type == DT_REG;
    entry_.dir_fd = dir.fd;
    if (!emit()) return false;
    if (type != DT_DIR) return true;

    Frame sub;
    sub.path = child_path_;
    sub.depth = depth;
    make_room();
    const int e = dir.fd >= 0 ? open_frame(dir.fd, name.data(), false, sub, buffer_)
                              : open_frame(AT_FDCWD, sub.path.c_str(), false, sub, buffer_);
    if (e != 0) return emit_error(child_path_, depth, e);
    push(std::move(sub));
    return true;
  }

  const std::function<WalkControl(const WalkEntry&)>& visit_;
  std::vector<char> buffer_;
  std::vector<Frame> stack_;
  size_t open_count_ = 0;
  WalkEntry entry_;
  std::string child_path_;
};

}  // namespace

void walk_tree(std::string_view root, const std::function<WalkControl(const WalkEntry&)>& visit) {
  Walk walk(visit);
  walk.run(root);
}

}  // namespace kivo
