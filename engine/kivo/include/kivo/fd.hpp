// File descriptors and the system calls on them that every reader and writer here needs:
// one owning descriptor, whole-file reads with a bound, full writes, canonical paths. Calls
// interrupted by a signal are retried; failures come back as I/O errors (os_error.hpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kivo/os_error.hpp"
#include "kivo/result.hpp"

namespace kivo {

// Owns one descriptor and closes it when it goes. Movable, not copyable.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // open(2), always with O_CLOEXEC. A path with a NUL byte fails before any system call
  // sees it (it would name a shorter path).
  static Result<Fd> open(const std::string& path, int flags, mode_t mode = 0);
  // openat(2) of a name as the system has it (from a directory listing), with O_CLOEXEC.
  static Result<Fd> open_at(int dir_fd, const char* name, int flags, mode_t mode = 0);

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Returns the descriptor and stops owning it.
  int release() noexcept;
  // Closes now, ignoring a failure (nothing was written, or the writer reported it already).
  void reset() noexcept;
  // Closes now and reports the failure: a write-back error may only show here.
  Status close();

 private:
  int fd_ = -1;
};

Result<struct stat> stat_fd(int fd);

// One read(2) into buf, retried when interrupted; 0 at the end. EAGAIN is returned as an
// error, for callers that poll.
Result<size_t> read_some(int fd, char* buf, size_t capacity);
// One write(2), retried when interrupted; the count written may be short.
Result<size_t> write_some(int fd, std::string_view data);
// Writes all of data, however many calls it takes.
Status write_all(int fd, std::string_view data);

// Reads fd from where it stands to its end into buffer and returns the bytes read, a view
// into buffer. The buffer only grows, so one buffer serves a run of files without clearing
// or zeroing it again. size_hint is the size the file reported (0 when unknown): room for it
// is made at once, and once that many bytes are in and a read comes back short the end has
// been reached (so the last read that would only say so is spared). More than max_bytes
// fails with EFBIG; a buffer too big for memory with ENOMEM.
Result<std::string_view> read_to_end(int fd, std::string& buffer, size_t size_hint = 0,
                                     size_t max_bytes = SIZE_MAX);

// The path with every link, "." and ".." resolved (realpath(3)).
Result<std::string> canonical_path(std::string_view path);

}  // namespace kivo
