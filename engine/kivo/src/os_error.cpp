// strerror text plus the code, the form every I/O failure is shown in.
#include "kivo/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace kivo {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string out = text ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(code);
  out += ")";
  return out;
}

std::string last_os_error_text() { return os_error_text(errno); }

Error os_io_error(int code) { return Error(os_error_text(code), ErrorKind::kIo, code); }

}  // namespace kivo
