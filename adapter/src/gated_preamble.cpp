// The three checks the gated analysis actions share: warm-up, project root, symbol.
#include "analysis_actions.hpp"
#include "payload.hpp"
#include "project_context.hpp"
#include "warmup.hpp"

namespace kivo::adapter {

namespace {
constexpr std::string_view kSymbolKey = "symbol";
constexpr std::string_view kMissingSymbol = "missing payload.symbol";
}  // namespace

// Either fills out and returns nullopt, or returns the refusal to send. The order fixes which
// refusal wins when several apply. After nullopt the request has not been moved from, so the
// caller can go on reading it.
std::optional<ResponseEnvelope> gated_preamble(RequestEnvelope& request, GatedInput& out) {
  if (!warmed_up().load()) {
    // Copied first because the request is moved away in the same call that takes the action as a
    // view.
    std::string action = request.action;
    return warmup_required_response(std::move(request), action);
  }
  // A root in the payload beats the one bound to the session.
  if (auto root = payload_project_root(request.payload)) {
    out.root = std::move(*root);
  } else if (auto bound = active_project_for_request(request)) {
    out.root = std::move(*bound);
  } else {
    std::string action = request.action;
    return project_context_required_response(std::move(request), action);
  }
  auto symbol = payload_string(request.payload, kSymbolKey);
  if (!symbol) return bad_request_response(std::move(request), kMissingSymbol);
  out.symbol = std::string(*symbol);
  return std::nullopt;
}

}  // namespace kivo::adapter
