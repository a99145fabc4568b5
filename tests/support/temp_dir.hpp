// A fresh directory under the system's temporary folder, removed with its contents at the end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::testing {

class TempDir {
 public:
  TempDir();
  // Under base instead of the system's temporary folder.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string sub(std::string_view rel) const;
  // Writes a file (creating parent directories) and returns its full path.
  std::string write(std::string_view rel, std::string_view content) const;
  std::string mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
// Sets a file's last-write time (seconds since the epoch) without following links.
void set_mtime(const std::string& path, long long seconds, long nanos = 0);

}  // namespace kivo::testing
