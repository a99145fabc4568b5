// The precondition gate: warm-up first, then project context, as the action's row asks;
// and the two answers that refuse a request for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "action_table.hpp"

namespace kivo::adapter {

// Passes, with the project root in project_root when the row requires project context, or
// refuses: the request is then moved into the returned error envelope.
std::optional<ResponseEnvelope> check_preconditions(const ActionRow& row, ServiceState& state,
                                                    RequestEnvelope& request,
                                                    std::string& project_root);

ResponseEnvelope warmup_required_response(RequestEnvelope request, std::string_view action);
ResponseEnvelope project_context_required_response(RequestEnvelope request,
                                                   std::string_view action);

}  // namespace kivo::adapter
