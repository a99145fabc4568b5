// Whole lines to standard output and standard error, each in one write so that lines from
// different threads never interleave.
#pragma once

#include <string>

namespace kivo::adapter {

// Writes text and a line feed to fd; 0 on success, else the errno of the failed write.
int write_line(int fd, std::string text);

}  // namespace kivo::adapter
