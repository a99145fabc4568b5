// Context keys, the process-wide active-project registry and the two precondition answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "envelope.hpp"
#include "kivo/poisonable.hpp"

namespace kivo::adapter {

// Context key -> project root. Process-wide, created on first use; iteration order unspecified.
using ActiveProjectMap = std::unordered_map<std::string, std::string>;
Poisonable<ActiveProjectMap>& active_project_registry();

std::string request_context_key(const RequestEnvelope& request);
void bind_active_project(const RequestEnvelope& request, std::string_view root);
std::optional<std::string> active_project_for_request(const RequestEnvelope& request);
// The root of the first entry the registry's map yields; for GET /methods.
std::optional<std::string> first_active_project();

ResponseEnvelope warmup_required_response(RequestEnvelope request, std::string_view action);
ResponseEnvelope project_context_required_response(RequestEnvelope request,
                                                   std::string_view action);

}  // namespace kivo::adapter
