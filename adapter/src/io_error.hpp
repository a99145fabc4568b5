// Display text of a socket or thread error, in the same form as every other
// operating-system error.
#pragma once

#include <asio/error.hpp>
#include <string>
#include <system_error>

#include "kivo/os_error.hpp"

namespace kivo::adapter {

// Asio keeps errno values in a category of its own; the standard library uses two more.
inline bool holds_errno(const std::error_code& ec) {
  const auto& c = ec.category();
  return c == asio::system_category() || c == std::system_category() ||
         c == std::generic_category();
}

inline std::string io_error_text(const std::error_code& ec) {
  return holds_errno(ec) ? os_error_text(ec.value()) : ec.message();
}

}  // namespace kivo::adapter
