// Depth-first scan that follows links to directories, entering each directory once.
//
// Each directory is listed whole as soon as it is opened: its files go to the visitor at once
// (the descriptor is open, so fstatat is cheap) and its subdirectories wait in its frame. A
// frame keeps its descriptor only while subdirectories remain to be opened from it, and only
// a bounded number stay open; a frame whose descriptor was dropped is reopened one name at a
// time from the nearest open ancestor. Every system call gets a single name relative to a
// descriptor, so depth never runs into PATH_MAX, and the stack of frames lives on the heap.
#include "dir_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_set>
#include <vector>

namespace kivo::adapter {

namespace {

// Descriptors one scan may hold; several scans run at once on the worker threads.
constexpr size_t kMaxOpenDirs = 32;
constexpr size_t kListingBufferBytes = 64 * 1024;
constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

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
  size_t path_len = 0;               // this directory's path is path_[0, path_len)
  int fd = -1;                       // -1 once released
  std::vector<std::string> subdirs;  // in listing order
  size_t next = 0;                   // subdirs[next - 1] is the one being walked
  int read_error = 0;                // the listing stopped here, after the entries above
  bool pending() const { return next < subdirs.size(); }
};

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Follows links: a link to a directory is a directory; an unreadable entry is not.
bool entry_is_directory(int dir_fd, const char* name, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

class Scan {
 public:
  Scan(std::string_view root, ScanVisitor& visitor)
      : path_(root),
        root_len_(root.size()),
        visitor_(visitor),
        buffer_(std::make_unique<char[]>(kListingBufferBytes)) {}

  ~Scan() {
    for (Frame& frame : stack_)
      if (frame.fd >= 0) ::close(frame.fd);
  }

  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  Status run() {
    // A NUL inside the text would name a different path to the system.
    if (path_.find('\0') != std::string::npos) return visitor_.on_list_error(path_, EINVAL);
    const int root_fd = ::open(path_.c_str(), kOpenDirFlags);
    if (root_fd < 0) return visitor_.on_list_error(path_, errno);
    if (Status st = enter(root_fd); !st.ok()) return st;

    while (!stack_.empty() && !stopped_) {
      const size_t top = stack_.size() - 1;
      if (!stack_[top].pending()) {
        const int error = stack_[top].read_error;
        release(top);
        stack_.pop_back();
        if (error != 0) {
          if (Status st = visitor_.on_entry_error(error); !st.ok()) return st;
        }
        continue;
      }
      const size_t child = stack_[top].next++;
      path_.resize(stack_[top].path_len);
      if (!path_.empty() && path_.back() != '/') path_.push_back('/');
      path_ += stack_[top].subdirs[child];

      int error = 0;
      const int parent_fd = reopen(top, error);
      int child_fd = -1;
      if (parent_fd >= 0) {
        child_fd = ::openat(parent_fd, stack_[top].subdirs[child].c_str(), kOpenDirFlags);
        if (child_fd < 0) error = errno;
      }
      if (!stack_[top].pending()) release(top);
      if (child_fd < 0) {
        if (Status st = visitor_.on_list_error(path_, error); !st.ok()) return st;
        continue;
      }
      if (Status st = enter(child_fd); !st.ok()) return st;
    }
    return {};
  }

 private:
  // Takes over fd, the directory at path_. Lists it unless it was entered before.
  Status enter(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return visitor_.on_list_error(path_, error);
    }
    if (!seen_.insert(DirId{st.st_dev, st.st_ino}).second) {
      ::close(fd);  // a cycle, or a directory already walked under another path
      return {};
    }

    Frame frame;
    frame.path_len = path_.size();
    for (;;) {
      const ssize_t n = ::getdents64(fd, buffer_.get(), kListingBufferBytes);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        frame.read_error = errno;
        break;
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.get() + offset);
        offset += entry->d_reclen;
        const char* name = entry->d_name;
        if (is_dot_or_dot_dot(name)) continue;
        if (entry_is_directory(fd, name, entry->d_type)) {
          frame.subdirs.emplace_back(name);
        } else if (!visitor_.on_file(ScanFile{path_, name, fd})) {
          ::close(fd);
          stopped_ = true;
          return {};
        }
      }
    }

    if (frame.subdirs.empty()) {
      ::close(fd);
      if (frame.read_error == 0) return {};
      stack_.push_back(std::move(frame));
      return {};
    }
    stack_.push_back(std::move(frame));
    hold(stack_.size() - 1, fd);
    limit_open(stack_.size() - 1);
    return {};
  }

  void release(size_t index) {
    Frame& frame = stack_[index];
    if (frame.fd < 0) return;
    ::close(frame.fd);
    frame.fd = -1;
    --open_count_;
  }

  void hold(size_t index, int fd) {
    stack_[index].fd = fd;
    ++open_count_;
    if (index < lowest_open_) lowest_open_ = index;
  }

  // Drops the shallowest descriptors: those frames are the last to be needed again.
  void limit_open(size_t keep) {
    while (open_count_ > kMaxOpenDirs) {
      size_t i = lowest_open_;
      while (i < stack_.size() && (stack_[i].fd < 0 || i == keep)) ++i;
      if (i == stack_.size()) return;
      release(i);
      lowest_open_ = keep < i ? keep : i + 1;
    }
  }

  // The descriptor of stack_[index], reopened from the nearest open ancestor when dropped.
  int reopen(size_t index, int& error) {
    if (stack_[index].fd >= 0) return stack_[index].fd;
    size_t base = index;
    while (base > 0 && stack_[base - 1].fd < 0) --base;
    int fd = -1;
    bool fd_held = false;
    if (base == 0) {
      const std::string root = path_.substr(0, root_len_);
      fd = ::open(root.c_str(), kOpenDirFlags);
      if (fd < 0) {
        error = errno;
        return -1;
      }
    } else {
      fd = stack_[base - 1].fd;
      fd_held = true;
      --base;
    }
    // fd is now the descriptor of stack_[base]; walk down to index.
    for (size_t k = base;; ++k) {
      const bool keep = k == index || (stack_[k].pending() && index - k < kMaxOpenDirs / 2);
      if (!fd_held && keep) {
        hold(k, fd);
        fd_held = true;
      }
      if (k == index) break;
      const Frame& parent = stack_[k];
      const int child_fd = ::openat(fd, parent.subdirs[parent.next - 1].c_str(), kOpenDirFlags);
      if (child_fd < 0) error = errno;
      if (!fd_held) ::close(fd);
      if (child_fd < 0) return -1;
      fd = child_fd;
      fd_held = false;
    }
    limit_open(index);
    return stack_[index].fd;
  }

  std::string path_;
  size_t root_len_;
  ScanVisitor& visitor_;
  std::unique_ptr<char[]> buffer_;
  std::vector<Frame> stack_;
  std::unordered_set<DirId, DirIdHash> seen_;
  size_t open_count_ = 0;
  size_t lowest_open_ = 0;  // every frame below it has released its descriptor
  bool stopped_ = false;
};

}  // namespace

Status scan_directory_tree(std::string_view root, ScanVisitor& visitor) {
  Scan scan(root, visitor);
  return scan.run();
}

}  // namespace kivo::adapter
