// The search/replace patch. The backup is complete on disk before the target is touched, and
// the target is swapped in by rename so it is never half written, unless only an in-place
// write keeps its identity (more than one name, an owner we cannot give a new file). A
// lock per file keeps two requests patching one file from losing either update;
// a check of the file's version right before the write does the same for outside writers.
#include "kivo/patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kivo/fd.hpp"
#include "kivo/os_error.hpp"
#include "kivo/path_text.hpp"
#include "kivo/text.hpp"

namespace kivo {
namespace {

std::string canonical_or(std::string_view path) {
  auto canonical = canonical_path(path);
  return canonical ? std::move(canonical).value() : std::string(path);
}

struct ReadFile {
  std::string text;
  struct stat st;  // taken before the read: the version the text comes from
  Fd fd;           // kept open to copy its extended attributes from
};

// The version a patch read is still the one on disk: same file, same size, same
// modification time to the nanosecond.
bool same_version(const struct stat& now, const struct stat& read) {
  return now.st_dev == read.st_dev && now.st_ino == read.st_ino && now.st_size == read.st_size &&
         now.st_mtim.tv_sec == read.st_mtim.tv_sec && now.st_mtim.tv_nsec == read.st_mtim.tv_nsec;
}

// Someone else wrote the target since it was read; the caller may read it again and retry.
Failure<Error> changed_meanwhile() { return os_failure(EAGAIN); }

// A target that is no regular file (a device, a pipe) has no size to read up to; past this
// much it is refused, so that a name like /dev/zero cannot make the service eat all memory.
constexpr size_t kMaxUnsizedTarget = size_t{64} << 20;

Result<ReadFile> read_target(const std::string& path) {
  // Non-blocking open so a FIFO cannot hang the request; regular files do not care.
  auto fd = Fd::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return fail(std::move(fd).error());
  auto st = stat_fd(fd->get());
  if (!st) return fail(std::move(st).error());
  ReadFile out{std::string(), *st, std::move(fd).value()};
  const bool sized = S_ISREG(out.st.st_mode);
  // A directory fails here with EISDIR.
  auto got = read_to_end(out.fd.get(), out.text, sized ? static_cast<size_t>(out.st.st_size) : 0,
                         sized ? SIZE_MAX : kMaxUnsizedTarget);
  if (!got) return fail(std::move(got).error());
  out.text.resize(got->size());
  if (!is_valid_utf8(out.text)) return fail(io_error(kInvalidUtf8Stream));
  return out;
}

// Writes data to fd, flushes it to the disk and closes fd whatever happens.
Status finish_file(Fd fd, std::string_view data) {
  if (auto written = write_all(fd.get(), data); !written) return written;
  if (::fsync(fd.get()) != 0) return os_failure(errno);
  return fd.close();
}

// Gives a file the owner and group of another where we may (root patching another user's
// file; a user setting a group of their own), then its permission bits (mask picks which).
Status take_owner_and_mode(int fd, const struct stat& like, mode_t mask) {
  if (::fchown(fd, like.st_uid, like.st_gid) != 0)
    (void)!::fchown(fd, static_cast<uid_t>(-1), like.st_gid);
  if (::fchmod(fd, like.st_mode & mask) != 0) return os_failure(errno);
  return {};
}

// Extended attributes go with the text: user.* always, and whatever else the process may
// set. Only security.* (file capabilities, security labels) refused to a non-root process is
// let go: the kernel keeps those for privileged writers.
Status copy_xattrs(int from, int to) {
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? Status() : Status(os_failure(errno));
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
  // Best effort: the rename itself has already happened.
  if (auto fd = Fd::open(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY)) ::fsync(fd->get());
}

// A new file in dir with a name of its own, readable by us alone until it gets its final
// bits.
Result<Fd> open_temporary(const std::string& dir, std::string& tmp) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0;; ++attempt) {
    tmp = join_path(dir, ".sorvadel." + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1)) + ".tmp");
    auto fd = Fd::open(tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
    // A few names in case of leftovers from a killed process with our pid.
    if (fd || fd.error().os_code != EEXIST || attempt == 15) return fd;
  }
}

bool may_not_create(const Error& e) { return e.os_code == EACCES || e.os_code == EPERM; }

// The backup holds the target's text, so it gets the target's permission bits (and owner
// and group where we may): a 0600 file must not get a world-readable copy. It goes through a
// temporary file and a rename too: a process killed while writing it must leave the previous
// backup whole, never a truncated one.
Status write_backup(const std::string& path, std::string_view text, const struct stat& like) {
  const std::string dir(path_parent(path).value_or(std::string_view()));
  std::string tmp;
  auto fd = open_temporary(dir, tmp);
  if (!fd) {
    if (!may_not_create(fd.error())) return fail(std::move(fd).error());
    // A directory we may not create in: write the backup in place, as a plain copy.
    auto in_place = Fd::open(path, O_WRONLY | O_CREAT, 0600);
    if (!in_place) return fail(std::move(in_place).error());
    Status ready = take_owner_and_mode(in_place->get(), like, 0777);
    // An old backup we may write but not restrict would show the text to more readers than
    // the target does.
    if (!ready) {
      auto had = stat_fd(in_place->get());
      if (had && (had->st_mode & 0777 & ~like.st_mode) == 0) ready = {};
    }
    if (ready && ::ftruncate(in_place->get(), 0) != 0) ready = os_failure(errno);
    if (!ready) return ready;
    return finish_file(std::move(in_place).value(), text);
  }
  auto done = take_owner_and_mode(fd->get(), like, 0777);
  if (done) done = finish_file(std::move(fd).value(), text);
  if (done && ::rename(tmp.c_str(), path.c_str()) != 0) done = os_failure(errno);
  if (!done) ::unlink(tmp.c_str());
  return done;
}

// Rewrites dest where it stands: all its names, its owner and attributes stay. Used where a
// new file could not carry its identity; the backup is complete by then, so a failure part
// way is recoverable.
Status write_in_place(const std::string& dest, std::string_view text, const struct stat& read) {
  auto fd = Fd::open(dest, O_WRONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return fail(std::move(fd).error());
  auto now = stat_fd(fd->get());
  if (!now) return fail(std::move(now).error());
  if (!same_version(*now, read)) return changed_meanwhile();
  if (::ftruncate(fd->get(), 0) != 0) return os_failure(errno);
  return finish_file(std::move(fd).value(), text);
}

// Puts the finished temporary file in dest's place, provided the version read is still the
// one on disk right before: an outside writer's lines (an append, an editor's save) are not
// to be overwritten by a text built without them. The temporary file goes either way.
Status rename_over(const std::string& dir, const std::string& tmp, const std::string& dest,
                   const struct stat& read) {
  struct stat now;
  Status done;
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
Status replace_target(const std::string& dest, std::string_view text, const ReadFile& old) {
  // The rename would replace even a file we may not write; a target that cannot be opened
  // for writing fails as an in-place write would, with the backup already made.
  if (auto probe = Fd::open(dest, O_WRONLY | O_NOCTTY | O_NONBLOCK); !probe)
    return fail(std::move(probe).error());
  if (old.st.st_nlink > 1) return write_in_place(dest, text, old.st);
  const std::string dir(path_parent(dest).value_or(std::string_view()));
  std::string tmp;
  auto made = open_temporary(dir, tmp);
  if (!made) {
    // A writable file in a directory we may not create in: keep the feature, write in place.
    if (may_not_create(made.error())) return write_in_place(dest, text, old.st);
    return fail(std::move(made).error());
  }
  const Fd fd = std::move(made).value();
  const auto abandon = [&](Status why) {
    ::unlink(tmp.c_str());
    return why;
  };
  // Content first: a write by a non-root process would clear the set-id bits again, and
  // changing the owner clears them too, so the mode comes last.
  if (auto written = write_all(fd.get(), text); !written) return abandon(std::move(written));
  if (::fchown(fd.get(), old.st.st_uid, old.st.st_gid) != 0)
    (void)!::fchown(fd.get(), static_cast<uid_t>(-1), old.st.st_gid);
  auto owned = stat_fd(fd.get());
  if (!owned) return abandon(fail(std::move(owned).error()));
  if (owned->st_uid != old.st.st_uid || owned->st_gid != old.st.st_gid) {
    (void)abandon({});
    return write_in_place(dest, text, old.st);
  }
  if (auto copied = copy_xattrs(old.fd.get(), fd.get()); !copied) return abandon(std::move(copied));
  if (::fchmod(fd.get(), old.st.st_mode & 07777) != 0) return abandon(os_failure(errno));
  if (::fsync(fd.get()) != 0) return abandon(os_failure(errno));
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
Result<std::string> replaced_text(std::string_view text, std::string_view search,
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

Result<PatchOutcome> apply_search_replace(PatchLocks& locks, std::string_view target,
                                          std::string_view search, std::string_view replacement) {
  if (has_nul_byte(target)) return fail(io_error(std::string(kNulInPathText)));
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
  if (auto saved = write_backup(backup, old.text, old.st); !saved)
    return fail(std::move(saved.error()));
  if (auto replaced = replace_target(canonical, *patched, old); !replaced)
    return fail(std::move(replaced.error()));
  outcome.backup_file = path_display(backup);
  return outcome;
}

}  // namespace kivo
