// The search/replace patch. The backup is complete on disk before the target is touched, and
// the target is swapped in by rename so it is never half written, unless only an in-place
// write keeps its identity (more than one name, an owner we cannot give a new file). A
// process-wide lock per file keeps two requests patching one file from losing either update;
// a check of the file's version right before the write does the same for outside writers.
#include "kivo/patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kivo/os_error.hpp"
#include "kivo/path_text.hpp"
#include "kivo/text.hpp"

namespace kivo {
namespace {

using IoStatus = Result<void, IoError>;

Failure<IoError> os_failure(int code) { return fail(IoError{code, os_error_text(code)}); }

// One mutex per file being patched, keyed by its canonical path (stable across the renames
// that replace it, unlike its inode). Entries go when their last user leaves.
class FileLocks {
 public:
  class Held {
   public:
    Held(FileLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      std::mutex* m;
      {
        std::lock_guard<std::mutex> g(owner_.mutex_);
        auto& slot = owner_.slots_[key_];
        if (!slot.mutex) slot.mutex = std::make_unique<std::mutex>();
        ++slot.users;
        m = slot.mutex.get();
      }
      m->lock();
      held_ = m;
    }
    ~Held() {
      held_->unlock();
      std::lock_guard<std::mutex> g(owner_.mutex_);
      auto it = owner_.slots_.find(key_);
      if (--it->second.users == 0) owner_.slots_.erase(it);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    FileLocks& owner_;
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

FileLocks& file_locks() {
  static FileLocks locks;
  return locks;
}

std::string canonical_or(std::string_view path) {
  const std::string p(path);
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return p;
  std::string out(real);
  std::free(real);
  return out;
}

// Closes the descriptor it holds when it goes.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

struct ReadFile {
  std::string text;
  struct stat st;  // taken before the read: the version the text comes from
  OwnedFd fd;      // kept open to copy its extended attributes from
};

// The version a patch read is still the one on disk: same file, same size, same
// modification time to the nanosecond.
bool same_version(const struct stat& now, const struct stat& read) {
  return now.st_dev == read.st_dev && now.st_ino == read.st_ino && now.st_size == read.st_size &&
         now.st_mtim.tv_sec == read.st_mtim.tv_sec && now.st_mtim.tv_nsec == read.st_mtim.tv_nsec;
}

// Someone else wrote the target since it was read; the caller may read it again and retry.
Failure<IoError> changed_meanwhile() { return os_failure(EAGAIN); }

// A target that is no regular file (a device, a pipe) has no size to read up to; past this
// much it is refused, so that a name like /dev/zero cannot make the service eat all memory.
constexpr size_t kMaxUnsizedTarget = size_t{64} << 20;

Result<ReadFile, IoError> read_target(const std::string& path) {
  // Non-blocking open so a FIFO cannot hang the request; regular files do not care.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return os_failure(errno);
  ReadFile out;
  out.fd.fd = fd;
  if (::fstat(fd, &out.st) != 0) return os_failure(errno);
  // A file too big for memory fails this patch, not the process.
  const auto grow = [&](size_t to) {
    try {
      out.text.resize(to);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  if (!grow(static_cast<size_t>(out.st.st_size) + 1)) return os_failure(ENOMEM);
  size_t filled = 0;
  for (;;) {
    if (filled == out.text.size() && !grow(out.text.size() * 2)) return os_failure(ENOMEM);
    const ssize_t n = ::read(fd, out.text.data() + filled, out.text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);  // a directory fails here with EISDIR
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    if (filled > kMaxUnsizedTarget && !S_ISREG(out.st.st_mode)) return os_failure(EFBIG);
  }
  out.text.resize(filled);
  if (!is_valid_utf8(out.text)) return fail(IoError{0, kInvalidUtf8Stream});
  return out;
}

IoStatus write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Flushes fd to the disk and closes it whatever happens.
IoStatus sync_and_close(int fd) {
  IoStatus done;
  if (::fsync(fd) != 0) done = os_failure(errno);
  if (::close(fd) != 0 && done) done = os_failure(errno);
  return done;
}

// Writes data to fd, flushes it to the disk and closes fd whatever happens.
IoStatus finish_file(int fd, std::string_view data) {
  if (auto written = write_all(fd, data); !written) {
    ::close(fd);
    return written;
  }
  return sync_and_close(fd);
}

// Gives a file the owner and group of another where we may (root patching another user's
// file; a user setting a group of their own), then its permission bits (mask picks which).
IoStatus take_owner_and_mode(int fd, const struct stat& like, mode_t mask) {
  if (::fchown(fd, like.st_uid, like.st_gid) != 0)
    (void)!::fchown(fd, static_cast<uid_t>(-1), like.st_gid);
  if (::fchmod(fd, like.st_mode & mask) != 0) return os_failure(errno);
  return {};
}

// Extended attributes go with the text: user.* always, and whatever else the process may
// set. Only security.* (file capabilities, security labels) refused to a non-root process is
// let go: the kernel keeps those for privileged writers.
IoStatus copy_xattrs(int from, int to) {
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? IoStatus() : IoStatus(os_failure(errno));
    if (size == 0) return {};
    names.resize(static_cast<size_t>(size));
    const ssize_t got = ::flistxattr(from, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return os_failure(errno);  // ERANGE: the list grew meanwhile
  }
  std::string value;
  for (size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    ssize_t got = -1;
    for (;;) {
      const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<size_t>(size));
      got = ::fgetxattr(from, name, value.data(), value.size());
      if (got >= 0 || errno != ERANGE) break;
    }
    if (got < 0) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return os_failure(errno);
    }
    if (::fsetxattr(to, name, value.data(), static_cast<size_t>(got), 0) == 0) continue;
    const bool security = std::string_view(name).starts_with("security.");
    if (security && (errno == EPERM || errno == EACCES) && ::geteuid() != 0) continue;
    return os_failure(errno);
  }
  return {};
}

void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has already happened
  ::close(fd);
}

// A new file in dir with a name of its own, readable by us alone until it gets its final
// bits; -1 with errno set when none can be made.
int open_temporary(const std::string& dir, std::string& tmp) {
  static std::atomic<uint64_t> counter{0};
  int fd = -1;
  // A few names in case of leftovers from a killed process with our pid.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = join_path(dir, ".sorvadel." + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1)) + ".tmp");
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

// The backup holds the target's text, so it gets the target's permission bits (and owner
// and group where we may): a 0600 file must not get a world-readable copy. It goes through a
// temporary file and a rename too: a process killed while writing it must leave the previous
// backup whole, never a truncated one.
IoStatus write_backup(const std::string& path, std::string_view text, const struct stat& like) {
  const std::string dir(path_parent(path).value_or(std::string_view()));
  std::string tmp;
  const int fd = open_temporary(dir, tmp);
  if (fd < 0) {
    if (errno != EACCES && errno != EPERM) return os_failure(errno);
    // A directory we may not create in: write the backup in place, as a plain copy.
    const int in_place = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (in_place < 0) return os_failure(errno);
    struct stat had;
    IoStatus ready = take_owner_and_mode(in_place, like, 0777);
    // An old backup we may write but not restrict would show the text to more readers than
    // the target does.
    if (!ready && ::fstat(in_place, &had) == 0 && (had.st_mode & 0777 & ~like.st_mode) == 0)
      ready = {};
    if (ready && ::ftruncate(in_place, 0) != 0) ready = os_failure(errno);
    if (!ready) {
      ::close(in_place);
      return ready;
    }
    return finish_file(in_place, text);
  }
  auto done = take_owner_and_mode(fd, like, 0777);
  if (!done) ::close(fd);
  if (done) done = finish_file(fd, text);
  if (!done) {
    ::unlink(tmp.c_str());
    return done;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return os_failure(e);
  }
  return {};
}

// Rewrites dest where it stands: all its names, its owner and attributes stay. Used where a
// new file could not carry its identity; the backup is complete by then, so a failure part
// way is recoverable.
IoStatus write_in_place(const std::string& dest, std::string_view text, const struct stat& read) {
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return os_failure(errno);
  struct stat now;
  IoStatus ready;
  if (::fstat(fd, &now) != 0)
    ready = os_failure(errno);
  else if (!same_version(now, read))
    ready = changed_meanwhile();
  else if (::ftruncate(fd, 0) != 0)
    ready = os_failure(errno);
  if (!ready) {
    ::close(fd);
    return ready;
  }
  return finish_file(fd, text);
}

// Puts the finished temporary file in dest's place, provided the version read is still the
// one on disk right before: an outside writer's lines (an append, an editor's save) are not
// to be overwritten by a text built without them. The temporary file goes either way.
IoStatus rename_over(const std::string& dir, const std::string& tmp, const std::string& dest,
                     const struct stat& read) {
  struct stat now;
  IoStatus done;
  if (::stat(dest.c_str(), &now) != 0)
    done = os_failure(errno);
  else if (!same_version(now, read))
    done = changed_meanwhile();
  else if (::rename(tmp.c_str(), dest.c_str()) != 0)
    done = os_failure(errno);
  if (!done) {
    ::unlink(tmp.c_str());
    return done;
  }
  sync_directory(dir);
  return {};
}

// Replaces dest (a canonical path, so a link is written through) by a new file with text:
// a temporary file in the same directory that gets the old one's owner, group, extended
// attributes and mode bits (set-id bits included), then takes its place. A file with more
// than one name, or whose owner the new file cannot take, is written in place instead, so
// that every name and the owner stay.
IoStatus replace_target(const std::string& dest, std::string_view text, const ReadFile& old) {
  // The rename would replace even a file we may not write; a target that cannot be opened
  // for writing fails as an in-place write would, with the backup already made.
  const int probe = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (probe < 0) return os_failure(errno);
  ::close(probe);
  if (old.st.st_nlink > 1) return write_in_place(dest, text, old.st);
  const std::string dir(path_parent(dest).value_or(std::string_view()));
  std::string tmp;
  const int fd = open_temporary(dir, tmp);
  if (fd < 0) {
    // A writable file in a directory we may not create in: keep the feature, write in place.
    if (errno == EACCES || errno == EPERM) return write_in_place(dest, text, old.st);
    return os_failure(errno);
  }
  OwnedFd tmp_fd(fd);
  const auto abandon = [&](IoStatus why) {
    ::unlink(tmp.c_str());
    return why;
  };
  // Content first: a write by a non-root process would clear the set-id bits again, and
  // changing the owner clears them too, so the mode comes last.
  if (auto written = write_all(fd, text); !written) return abandon(std::move(written));
  if (::fchown(fd, old.st.st_uid, old.st.st_gid) != 0)
    (void)!::fchown(fd, static_cast<uid_t>(-1), old.st.st_gid);
  struct stat made;
  if (::fstat(fd, &made) != 0) return abandon(os_failure(errno));
  if (made.st_uid != old.st.st_uid || made.st_gid != old.st.st_gid) {
    (void)abandon({});
    return write_in_place(dest, text, old.st);
  }
  if (auto copied = copy_xattrs(old.fd.fd, fd); !copied) return abandon(std::move(copied));
  if (::fchmod(fd, old.st.st_mode & 07777) != 0) return abandon(os_failure(errno));
  if (::fsync(fd) != 0) return abandon(os_failure(errno));
  return rename_over(dir, tmp, dest, old.st);
}

// Non-overlapping occurrences, leftmost first. memmem is linear in the worst case, unlike a
// naive find on adversarial text.
uint64_t count_occurrences(std::string_view text, std::string_view search) {
  if (search.empty()) return 0;
  uint64_t count = 0;
  size_t pos = 0;
  while (const void* hit =
             ::memmem(text.data() + pos, text.size() - pos, search.data(), search.size())) {
    pos = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) + search.size();
    ++count;
  }
  return count;
}

// The new text with count occurrences replaced. Its size is known in advance, so one
// allocation does, and a result too big for memory is an error instead of a crash.
Result<std::string, IoError> replaced_text(std::string_view text, std::string_view search,
                                           std::string_view replacement, uint64_t count) {
  const size_t kept = text.size() - static_cast<size_t>(count) * search.size();  // <= size
  size_t inserted = 0, size = 0;
  std::string out;
  if (__builtin_mul_overflow(static_cast<size_t>(count), replacement.size(), &inserted) ||
      __builtin_add_overflow(kept, inserted, &size) || size > out.max_size())
    return os_failure(ENOMEM);
  try {
    out.reserve(size);
  } catch (const std::exception&) {
    return os_failure(ENOMEM);
  }
  size_t pos = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const auto* hit = static_cast<const char*>(
        ::memmem(text.data() + pos, text.size() - pos, search.data(), search.size()));
    const size_t at = static_cast<size_t>(hit - text.data());
    out.append(text.substr(pos, at - pos)).append(replacement);
    pos = at + search.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string backup_path_for(std::string_view target) {
  const auto name = path_file_name(target);
  std::string backup_name(name && is_valid_utf8(*name) ? *name : kUnknownFileName);
  backup_name.append(kBackupSuffix);
  return join_path(path_parent(target).value_or(std::string_view()), backup_name);
}

Result<PatchOutcome, IoError> apply_search_replace(std::string_view target, std::string_view search,
                                                   std::string_view replacement) {
  if (has_nul_byte(target)) return fail(IoError{0, std::string(kNulInPathText)});
  const std::string canonical = canonical_or(target);
  FileLocks::Held lock(file_locks(), canonical);

  auto read = read_target(canonical);
  if (!read) return fail(std::move(read).error());
  const ReadFile& old = *read;

  PatchOutcome outcome;
  outcome.target_file = path_display(target);
  outcome.replacements = count_occurrences(old.text, search);
  if (outcome.replacements == 0) return outcome;
  auto patched = replaced_text(old.text, search, replacement, outcome.replacements);
  if (!patched) return fail(std::move(patched).error());

  const std::string backup = backup_path_for(target);
  if (auto saved = write_backup(backup, old.text, old.st); !saved)
    return fail(std::move(saved.error()));
  if (auto replaced = replace_target(canonical, *patched, old); !replaced)
    return fail(std::move(replaced.error()));
  outcome.backup_file = path_display(backup);
  return outcome;
}

}  // namespace kivo
