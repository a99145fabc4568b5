// (placeholder until graph.calls lands)
#include "analysis_actions.hpp"

namespace kivo::adapter {
ResponseEnvelope handle_graph_calls(RequestEnvelope request) {
  return error_response(std::move(request), "ADAPTER_ROUTE_FAILED", "unsupported action", true,
                        kNodeAdapter, Json::object());
}
}  // namespace kivo::adapter
