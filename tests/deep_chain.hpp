// A chain of directories far deeper than PATH_MAX allows to name in one path: built and removed
// relative to open directories, one level at a time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::testing {

// root/<level>/<level>/... (depth levels); the bottom directory gets the given files.
inline void make_deep_chain(const std::string& root, const std::string& level, size_t depth,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw std::runtime_error("open " + root);
  for (size_t i = 0; i < depth; ++i) {
    if (::mkdirat(fd, level.c_str(), 0755) != 0) throw std::runtime_error("mkdirat");
    const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    if (next < 0) throw std::runtime_error("openat");
    fd = next;
  }
  for (const auto& [name, content] : files) {
    const int f = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f < 0 || ::write(f, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      throw std::runtime_error("write " + name);
    ::close(f);
  }
  ::close(fd);
}

// Undoes make_deep_chain from the top: each level's child moves up and replaces it, so no
// path ever grows long.
inline void remove_deep_chain(const std::string& root, const std::string& level,
                              const std::vector<std::string>& files) {
  const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (top < 0) return;
  const std::string moved = level + ".up";
  for (;;) {
    const int d = ::openat(top, level.c_str(), O_RDONLY | O_DIRECTORY);
    if (d < 0) break;
    for (const auto& f : files) ::unlinkat(d, f.c_str(), 0);
    const bool more = ::renameat(d, level.c_str(), top, moved.c_str()) == 0;
    ::close(d);
    ::unlinkat(top, level.c_str(), AT_REMOVEDIR);
    if (!more || ::renameat(top, moved.c_str(), top, level.c_str()) != 0) break;
  }
  ::close(top);
}

}  // namespace kivo::testing
