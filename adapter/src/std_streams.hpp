// Whole lines to standard output and standard error. Error lines from the workers go through one
// writer thread, so that no worker ever waits on a standard error that nobody reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::adapter {

// Lines waiting for the writer; beyond this they are dropped and counted.
inline constexpr size_t kErrorLineQueueLines = 1024;
inline constexpr std::string_view kErrorLinesDropped = " error lines dropped";

// Writes text and a line feed to fd in one write at once, blocking until done; 0 on success,
// else the errno of the failed write. For the banner and the last line before an exit.
int write_line(int fd, std::string text);

// Starts the writer thread if it is not running yet; report_error_line starts it too.
void start_error_line_writer();

// Queues text as one line for standard error and returns at once. When the queue is full the
// line is dropped and counted; "N error lines dropped" follows once writing works again.
void report_error_line(std::string text);

// Waits until every line queued so far has been written (or its write failed).
void flush_error_lines();

}  // namespace kivo::adapter
