/*
 * Makes a uniquely named directory, creates files and subdirectories inside it by relative name,
 * and deletes the tree when the object is destroyed. The default constructor picks a base folder
 * and delegates to the one that calls mkdtemp, which sets path_ for the other methods to build on.
 * Creation failures throw, while cleanup keeps its errors in an error_code.
 */
#include "temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kivo::testing {

namespace {
std::string system_temp_folder() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; used as it is, it would put the directory straight under "/".
  return base && *base ? base : "/tmp";
}
}  // namespace

TempDir::TempDir() : TempDir(system_temp_folder()) {}

TempDir::TempDir(const std::string& base) {
  std::string tmpl = base + "/kivo-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave unreadable directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so without the symlink check a link could change the mode of a
    // directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::write(std::string_view rel, std::string_view content) const {
  const std::string full = sub(rel);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write failed: " + full);
  return full;
}

std::string TempDir::mkdir(std::string_view rel) const {
  const std::string full = sub(rel);
  std::filesystem::create_directories(full);
  return full;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A missing file gives an empty string, just as an empty one does.
  ss << in.rdbuf();
  return ss.str();
}

void set_mtime(const std::string& path, long long seconds, long nanos) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = nanos;
  // The access time gets the same value.
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed: " + path);
}

}  // namespace kivo::testing
