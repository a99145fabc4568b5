// A depth-first scan that follows links to directories, for the warm-up and the language
// detection. Each directory (by device and inode) is entered once, so link cycles end and a
// directory reached twice is walked under its first path only. No recursion and no path
// longer than one name is handed to the system, so any depth works.
#pragma once

#include <string>
#include <string_view>

#include "kivo/result.hpp"

namespace kivo::adapter {

struct ScanFile {
  std::string_view dir_path;  // the directory's path text as built (raw bytes)
  std::string_view name;      // the entry's own name; its data() is NUL-terminated
  int dir_fd;                 // open descriptor of the directory, valid during the visit
};

class ScanVisitor {
 public:
  virtual ~ScanVisitor() = default;
  // An entry that is not a directory (following links). Return false to end the scan.
  virtual bool on_file(const ScanFile& file) = 0;
  // The directory at path could not be opened or listed. A failure ends the scan with it.
  virtual Status on_list_error(std::string_view path, int error) = 0;
  // The listing stopped with an error in place of an entry; reported after the entries
  // listed before it.
  virtual Status on_entry_error(int error) = 0;
};

// Scans the directory root. Ends early with success when a visitor call returns false.
Status scan_directory_tree(std::string_view root, ScanVisitor& visitor);

}  // namespace kivo::adapter
