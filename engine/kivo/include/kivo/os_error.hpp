// Display text of an operating-system error: the system's message, then " (os error N)".
#pragma once

#include <string>

namespace kivo {

std::string os_error_text(int code);
// The same text for the current errno.
std::string last_os_error_text();

// The text of a failed UTF-8 read of a stream or a file.
inline constexpr const char* kInvalidUtf8Stream = "stream did not contain valid UTF-8";

}  // namespace kivo
