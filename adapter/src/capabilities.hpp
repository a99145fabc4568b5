// The capability listing and the answers to GET /health, GET /methods and other paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/json.hpp"

namespace kivo::adapter {

struct HttpReply {
  uint16_t status;
  std::string body;
};

HttpReply handle_get_endpoint(std::string_view path);

JsonText build_capability_listing(std::optional<std::string> active_project);

}  // namespace kivo::adapter
