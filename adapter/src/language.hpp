// Language detection for graph.calls: the payload's own choice, else a scan for scripts.
#pragma once

#include <string>
#include <string_view>

#include "kivo/json.hpp"

namespace kivo::adapter {

// "typescript", "java", or the payload's own lower-cased "language".
std::string resolve_language(const Json& payload, std::string_view root);

}  // namespace kivo::adapter
