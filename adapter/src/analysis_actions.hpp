// The router's branches for the actions that call the analysis library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "envelope.hpp"

namespace kivo::adapter {

// What the gated preamble resolved: the root text and the untouched symbol text.
struct GatedInput {
  std::string root;
  std::string symbol;
};

// Warm-up gate, root (payload, else the context's binding), symbol, in that order. On
// failure the request is moved into the returned error envelope.
std::optional<ResponseEnvelope> gated_preamble(RequestEnvelope& request, GatedInput& out);

ResponseEnvelope handle_repo_map(RequestEnvelope request);
// symbol.lookup, symbol.resolve and symbol.lookup.static.
ResponseEnvelope handle_exact_lookup(RequestEnvelope request);
ResponseEnvelope handle_fuzzy_lookup(RequestEnvelope request);
ResponseEnvelope handle_patch_apply(RequestEnvelope request);
ResponseEnvelope handle_graph_calls(RequestEnvelope request);

}  // namespace kivo::adapter
