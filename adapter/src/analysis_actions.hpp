// The handlers of the actions that call the analysis library.
#pragma once

#include <string_view>

#include "action_table.hpp"

namespace kivo::adapter {

ResponseEnvelope handle_repo_map(const ActionContext& context, RequestEnvelope request);
// symbol.lookup, symbol.resolve and symbol.lookup.static.
ResponseEnvelope handle_exact_lookup(const ActionContext& context, RequestEnvelope request);
ResponseEnvelope handle_fuzzy_lookup(const ActionContext& context, RequestEnvelope request);
ResponseEnvelope handle_patch_apply(const ActionContext& context, RequestEnvelope request);
ResponseEnvelope handle_graph_calls(const ActionContext& context, RequestEnvelope request);

// The bad request of a gated action whose payload's "symbol" is not a string; it comes after
// the precondition gate.
inline constexpr std::string_view kMissingSymbol = "missing payload.symbol";

}  // namespace kivo::adapter
