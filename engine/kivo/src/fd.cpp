// The descriptor layer: every retry on EINTR and every close of an owned descriptor is here.
#include "kivo/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

#include "kivo/os_error.hpp"
#include "kivo/path_text.hpp"

namespace kivo {
namespace {

Failure<Error> nul_in_path() { return fail(io_error(std::string(kNulInPathText))); }

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<Fd> Fd::open(const std::string& path, int flags, mode_t mode) {
  if (has_nul_byte(path)) return nul_in_path();
  return open_at(AT_FDCWD, path.c_str(), flags, mode);
}

Result<Fd> Fd::open_at(int dir_fd, const char* name, int flags, mode_t mode) {
  for (;;) {
    // open(2) is interrupted only where it may block: a FIFO, some network file systems.
    const int fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return os_failure(errno);
  }
}

int Fd::release() noexcept { return std::exchange(fd_, -1); }

void Fd::reset() noexcept {
  // Not retried on EINTR: Linux has released the descriptor by then, and a retry could close
  // one that another thread has just been given.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Fd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_failure(errno);
  return {};
}

Result<struct stat> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_failure(errno);
  return st;
}

Result<size_t> read_some(int fd, char* buf, size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_failure(errno);
  }
}

Result<size_t> write_some(int fd, std::string_view data) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_failure(errno);
  }
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = write_some(fd, data);
    if (!n) return fail(std::move(n).error());
    // A descriptor that takes nothing would be asked again for ever.
    if (*n == 0) return os_failure(EIO);
    data.remove_prefix(*n);
  }
  return {};
}

Result<std::string_view> read_to_end(int fd, std::string& buffer, size_t size_hint,
                                     size_t max_bytes) {
  // A file too big for memory fails this read, not the process.
  const auto grow = [&](size_t to) {
    try {
      buffer.resize(to);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  // One byte past the bound (or past the size) is room enough to tell that the file ends,
  // or that it is too big.
  const size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  const size_t first = std::min(size_hint, limit - 1) + 1;
  if (buffer.size() < first && !grow(first)) return os_failure(ENOMEM);
  size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) {
      const size_t doubled = buffer.size() > SIZE_MAX / 2 ? SIZE_MAX : buffer.size() * 2;
      if (!grow(std::min(doubled, limit))) return os_failure(ENOMEM);
    }
    const size_t want = buffer.size() - filled;
    auto n = read_some(fd, buffer.data() + filled, want);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    filled += *n;
    if (filled > max_bytes) return os_failure(EFBIG);
    if (size_hint > 0 && filled >= size_hint && *n < want) break;
  }
  return std::string_view(buffer.data(), filled);
}

Result<std::string> canonical_path(std::string_view path) {
  if (has_nul_byte(path)) return nul_in_path();
  const std::string text(path);
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (!resolved) return os_failure(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace kivo
