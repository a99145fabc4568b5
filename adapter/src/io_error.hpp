// Display text of a socket error, in the same form as every other operating-system error.
#pragma once

#include <asio/error.hpp>
#include <string>

#include "kivo/os_error.hpp"

namespace kivo::adapter {

inline std::string io_error_text(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace kivo::adapter
