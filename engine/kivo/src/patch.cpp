// The search/replace patch. The backup is complete on disk before the target is touched, and
// the target is swapped in by rename so it is never half written. A lock per file keeps two
// requests patching one file from losing either update.
#include "kivo/patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kivo/os_error.hpp"
#include "kivo/path_text.hpp"
#include "kivo/text.hpp"

namespace kivo {
namespace {

using IoStatus = Result<void, IoError>;

Failure<IoError> os_failure(int code) { return fail(IoError{code, os_error_text(code)}); }

std::string canonical_or(std::string_view path) {
  const std::string p(path);
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return p;
  std::string out(real);
  std::free(real);
  return out;
}

struct ReadFile {
  std::string text;
  struct stat st;
};

// A target that is no regular file (a device, a pipe) has no size to read up to; past this
// much it is refused, so that a name like /dev/zero cannot make the service eat all memory.
constexpr size_t kMaxUnsizedTarget = size_t{64} << 20;

Result<ReadFile, IoError> read_target(const std::string& path) {
  // Non-blocking open so a FIFO cannot hang the request; regular files do not care.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return os_failure(errno);
  ReadFile out;
  if (::fstat(fd, &out.st) != 0) {
    const int e = errno;
    ::close(fd);
    return os_failure(e);
  }
  // A file too big for memory fails this patch, not the process.
  const auto grow = [&](size_t to) {
    try {
      out.text.resize(to);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  if (!grow(static_cast<size_t>(out.st.st_size) + 1)) {
    ::close(fd);
    return os_failure(ENOMEM);
  }
  size_t filled = 0;
  for (;;) {
    if (filled == out.text.size() && !grow(out.text.size() * 2)) {
      ::close(fd);
      return os_failure(ENOMEM);
    }
    const ssize_t n = ::read(fd, out.text.data() + filled, out.text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;  // a directory fails here with EISDIR
      ::close(fd);
      return os_failure(e);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    if (filled > kMaxUnsizedTarget && !S_ISREG(out.st.st_mode)) {
      ::close(fd);
      return os_failure(EFBIG);
    }
  }
  ::close(fd);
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

// Writes data to fd, flushes it to the disk and closes fd whatever happens.
IoStatus finish_file(int fd, std::string_view data) {
  auto written = write_all(fd, data);
  if (written && ::fsync(fd) != 0) written = os_failure(errno);
  if (::close(fd) != 0 && written) written = os_failure(errno);
  return written;
}

IoStatus write_in_place(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  return finish_file(fd, text);
}

void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has already happened
  ::close(fd);
}

// A new file in dir with a name of its own; -1 with errno set when none can be made.
int open_temporary(const std::string& dir, mode_t mode, std::string& tmp) {
  static std::atomic<uint64_t> counter{0};
  int fd = -1;
  // A few names in case of leftovers from a killed process with our pid.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = join_path(dir, ".sorvadel." + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1)) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

// The backup goes through a temporary file and a rename too: a process killed while writing
// it must leave the previous backup whole, never a truncated one.
IoStatus write_backup(const std::string& path, std::string_view text) {
  const std::string dir(path_parent(path).value_or(std::string_view()));
  std::string tmp;
  const int fd = open_temporary(dir, 0666, tmp);
  if (fd < 0) {
    if (errno != EACCES && errno != EPERM) return os_failure(errno);
    // A directory we may not create in: write the backup in place, as a plain copy.
    const int in_place = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (in_place < 0) return os_failure(errno);
    return finish_file(in_place, text);
  }
  if (auto done = finish_file(fd, text); !done) {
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

// Replaces dest (a canonical path, so a link is written through) by a new file with text and
// the old permission bits, via a temporary file in the same directory and a rename.
IoStatus replace_target(const std::string& dest, std::string_view text, const struct stat& old) {
  // The rename would replace even a file we may not write; a target that cannot be opened
  // for writing fails as an in-place write would, with the backup already made.
  const int probe = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (probe < 0) return os_failure(errno);
  ::close(probe);
  const std::string dir(path_parent(dest).value_or(std::string_view()));
  std::string tmp;
  int fd = open_temporary(dir, 0600, tmp);
  if (fd < 0) {
    // A writable file in a directory we may not create in: keep the feature, write in place.
    if (errno == EACCES || errno == EPERM) return write_in_place(dest, text);
    return os_failure(errno);
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_failure(e);
  }
  // Keep the owner where we may (a patch by root of another user's file); else it is ours.
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
    (void)!::fchown(fd, old.st_uid, old.st_gid);
  if (auto done = finish_file(fd, text); !done) {
    ::unlink(tmp.c_str());
    return done;
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return os_failure(e);
  }
  sync_directory(dir);
  return {};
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

PatchLocks::Held::Held(PatchLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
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

PatchLocks::Held::~Held() {
  held_->unlock();
  std::lock_guard<std::mutex> g(owner_.mutex_);
  auto it = owner_.slots_.find(key_);
  if (--it->second.users == 0) owner_.slots_.erase(it);
}

Result<PatchOutcome, IoError> apply_search_replace(PatchLocks& locks, std::string_view target,
                                                   std::string_view search,
                                                   std::string_view replacement) {
  if (has_nul_byte(target)) return fail(IoError{0, std::string(kNulInPathText)});
  const std::string canonical = canonical_or(target);
  PatchLocks::Held lock(locks, canonical);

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
  if (auto saved = write_backup(backup, old.text); !saved) return fail(std::move(saved.error()));
  if (auto replaced = replace_target(canonical, *patched, old.st); !replaced)
    return fail(std::move(replaced.error()));
  outcome.backup_file = path_display(backup);
  return outcome;
}

}  // namespace kivo
