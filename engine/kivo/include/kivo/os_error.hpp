// Operating-system errors: the display text, the system's message then " (os error N)", and
// the I/O error value that carries it with its code.
#pragma once

#include <string>

#include "kivo/result.hpp"

namespace kivo {

std::string os_error_text(int code);
// The same text for the current errno.
std::string last_os_error_text();

// The I/O error for a system error code.
Error os_io_error(int code);
inline Failure<Error> os_failure(int code) { return fail(os_io_error(code)); }

// The text of a failed UTF-8 read of a stream or a file.
inline constexpr const char* kInvalidUtf8Stream = "stream did not contain valid UTF-8";

}  // namespace kivo
