// Context keys, the process-wide active-project registry and the two precondition answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "envelope.hpp"

namespace kivo::adapter {

std::string request_context_key(const RequestEnvelope& request);
void bind_active_project(const RequestEnvelope& request, std::string_view root);
std::optional<std::string> active_project_for_request(const RequestEnvelope& request);
// The root of the first entry the registry's map yields; for GET /methods.
std::optional<std::string> first_active_project();

ResponseEnvelope warmup_required_response(RequestEnvelope request, std::string_view action);
ResponseEnvelope project_context_required_response(RequestEnvelope request,
                                                   std::string_view action);

}  // namespace kivo::adapter
