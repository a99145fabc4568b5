// Unbuffered line writes: the banner must leave the process at once, error lines too.
#include "std_streams.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kivo::adapter {

int write_line(int fd, std::string text) {
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace kivo::adapter
