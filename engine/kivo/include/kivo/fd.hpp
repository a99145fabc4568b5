// File descriptors and the system calls on them that every reader and writer here needs:
// one owning descriptor, whole-file reads with a bound, full writes, canonical paths. Calls
// interrupted by a signal are retried; failures come back as IoError values.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kivo/result.hpp"

namespace kivo {

// The failure of a file operation: the system's message with its code, or the message of a
// failure without one ("stream did not contain valid UTF-8").
struct IoError {
  int os_code = 0;  // 0 when the failure has no system code
  std::string message;
  const std::string& display() const { return message; }
};

using IoStatus = Result<void, IoError>;

// The error for a system error code, shown as "<message> (os error N)".
IoError os_io_error(int code);
inline Failure<IoError> os_failure(int code) { return fail(os_io_error(code)); }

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
  static Result<Fd, IoError> open(const std::string& path, int flags, mode_t mode = 0);
  // openat(2) of a name as the system has it (from a directory listing), with O_CLOEXEC.
  static Result<Fd, IoError> open_at(int dir_fd, const char* name, int flags, mode_t mode = 0);

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Returns the descriptor and stops owning it.
  int release() noexcept;
  // Closes now, ignoring a failure (nothing was written, or the writer reported it already).
  void reset() noexcept;
  // Closes now and reports the failure: a write-back error may only show here.
  IoStatus close();

 private:
  int fd_ = -1;
};

Result<struct stat, IoError> stat_fd(int fd);

// One read(2) into buf, retried when interrupted; 0 at the end. EAGAIN is returned as an
// error, for callers that poll.
Result<size_t, IoError> read_some(int fd, char* buf, size_t capacity);
// One write(2), retried when interrupted; the count written may be short.
Result<size_t, IoError> write_some(int fd, std::string_view data);
// Writes all of data, however many calls it takes.
IoStatus write_all(int fd, std::string_view data);

// Reads fd from where it stands to its end into buffer and returns the bytes read, a view
// into buffer. The buffer only grows, so one buffer serves a run of files without clearing
// or zeroing it again. size_hint is the size the file reported (0 when unknown): room for it
// is made at once, and once that many bytes are in and a read comes back short the end has
// been reached (so the last read that would only say so is spared). More than max_bytes
// fails with EFBIG; a buffer too big for memory with ENOMEM.
Result<std::string_view, IoError> read_to_end(int fd, std::string& buffer, size_t size_hint = 0,
                                              size_t max_bytes = SIZE_MAX);

// The path with every link, "." and ".." resolved (realpath(3)).
Result<std::string, IoError> canonical_path(std::string_view path);

}  // namespace kivo
