// The capability listing and the answers to GET /health, GET /methods and other paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/json.hpp"
#include "service_state.hpp"

namespace kivo::adapter {

struct HttpReply {
  uint16_t status;
  std::string body;
};

HttpReply handle_get_endpoint(ServiceState& state, std::string_view path);

// The listing of system.health and GET /methods, with the flag as read once by the caller.
JsonText build_capability_listing(std::optional<std::string> active_project, bool warmed_up);

}  // namespace kivo::adapter
