// Context keys and the active-project registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "envelope.hpp"
#include "kivo/poisonable.hpp"

namespace kivo::adapter {

// Context key -> project root; iteration order unspecified. Nothing removes a binding.
using ActiveProjectMap = std::unordered_map<std::string, std::string>;
using ActiveProjectRegistry = Poisonable<ActiveProjectMap>;

std::string request_context_key(const RequestEnvelope& request);
// A poisoned registry stores nothing and finds nothing; neither is an error.
void bind_active_project(ActiveProjectRegistry& registry, const RequestEnvelope& request,
                         std::string_view root);
std::optional<std::string> active_project_for_request(ActiveProjectRegistry& registry,
                                                      const RequestEnvelope& request);
// The root of the first entry the registry's map yields; for GET /methods.
std::optional<std::string> first_active_project(ActiveProjectRegistry& registry);

}  // namespace kivo::adapter
