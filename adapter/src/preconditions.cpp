// The precondition gate: warm-up first, then project context, as the action's row asks;
// and the two answers that refuse a request for them.
#include "preconditions.hpp"

#include "payload.hpp"

namespace kivo::adapter {

namespace {

constexpr std::string_view kCodePreconditionRequired = "COMMON_PRECONDITION_REQUIRED";
constexpr std::string_view kWarmupRequiredMessage = "method requires warmup before use";
constexpr std::string_view kProjectContextRequiredMessage = "method requires project context";
constexpr std::string_view kWarmupAction = "system.warmup";
constexpr std::string_view kActivateAction = "project.activate";
constexpr std::string_view kRootPlaceholder = "<project-root>";
constexpr std::string_view kSymbolPlaceholder = "<symbol>";
constexpr std::string_view kContextNextAction =
    "pass project_root/path in this call, or call project.activate first";
constexpr std::string_view kContextPreferred = "provide project_root/path in current request";

// {"action": action, "payload": {"project_root": ..., "symbol": ... when with_symbol}}
void write_example_call(JsonWriter& out, std::string_view key, std::string_view action,
                        bool with_symbol) {
  // Both the action and the root are written as placeholders or constants, so no part of the
  // caller's payload is echoed in the example.
  out.attribute_object(key, [&] {
    out.attribute("action", action);
    out.attribute_object("payload", [&] {
      out.attribute("project_root", kRootPlaceholder);
      if (with_symbol) out.attribute("symbol", kSymbolPlaceholder);
    });
  });
}

}  // namespace

// An empty result means the request may go on and has not been moved. A returned envelope means
// request has been moved from and must not be used again. project_root is written just when a root
// is found.
std::optional<ResponseEnvelope> check_preconditions(const ActionRow& row, ServiceState& state,
                                                    RequestEnvelope& request,
                                                    std::string& project_root) {
  const Preconditions& needs = row.preconditions;
  // Tested before the project context, so a request that lacks both is told about the warm-up
  // first.
  if (needs.warmup && !state.warmed_up.load())
    return warmup_required_response(std::move(request), row.name);
  // Rows that need no project context leave here with project_root untouched, even if the payload
  // names a root; project_activation has no effect without project_context.
  if (!needs.project_context) return std::nullopt;
  // A root in the request itself wins over one bound earlier, and does not change that binding.
  if (auto root = payload_project_root(request.payload)) {
    project_root = std::move(*root);
    return std::nullopt;
  }
  // The fallback to a bound root is open just to rows that allow it. The binding is looked up by
  // the request's context key, so it is found under the same session or, without one, the same
  // trace id.
  if (needs.project_activation) {
    if (auto bound = active_project_for_request(state.active_projects, request)) {
      project_root = std::move(*bound);
      return std::nullopt;
    }
  }
  return project_context_required_response(std::move(request), row.name);
}

ResponseEnvelope warmup_required_response(RequestEnvelope request, std::string_view action) {
  // action is a view and is used while the request is moved away, so it must not point into the
  // request's own text. check_preconditions passes the row's name, which meets this.
  JsonText details = write_json([&](JsonWriter& out) {
    out.object([&] {
      out.attribute("action", action);
      write_example_call(out, "example", kWarmupAction, false);
      out.attribute("next_action", kWarmupAction);
    });
  });
  return error_response(std::move(request), kCodePreconditionRequired, kWarmupRequiredMessage,
                        false, kNodeAdapter, std::move(details));
}

ResponseEnvelope project_context_required_response(RequestEnvelope request,
                                                   std::string_view action) {
  JsonText details = write_json([&](JsonWriter& out) {
    out.object([&] {
      out.attribute("action", action);
      out.attribute_array("alternatives", [&] { out.string(kActivateAction); });
      out.attribute_object("example", [&] {
        // Shows the two ways out: bind a root once and then repeat the call, or give the root in
        // the call itself. The second example names the refused action and has a symbol whatever
        // the action is.
        write_example_call(out, "activate_then_call", kActivateAction, false);
        write_example_call(out, "direct_call", action, true);
      });
      out.attribute("next_action", kContextNextAction);
      out.attribute("preferred", kContextPreferred);
      out.attribute("requires_project_context", true);
    });
  });
  return error_response(std::move(request), kCodePreconditionRequired,
                        kProjectContextRequiredMessage, false, kNodeAdapter, std::move(details));
}

}  // namespace kivo::adapter
