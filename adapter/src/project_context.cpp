// Context keys, the process-wide active-project registry and the two precondition answers.
#include "project_context.hpp"

#include "kivo/text.hpp"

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
  out.attribute_object(key, [&] {
    out.attribute("action", action);
    out.attribute_object("payload", [&] {
      out.attribute("project_root", kRootPlaceholder);
      if (with_symbol) out.attribute("symbol", kSymbolPlaceholder);
    });
  });
}

}  // namespace

// Created on first use; the static's initialisation makes late arrivals wait for it.
Poisonable<ActiveProjectMap>& active_project_registry() {
  static Poisonable<ActiveProjectMap> instance;
  return instance;
}

std::string request_context_key(const RequestEnvelope& request) {
  if (request.session_id) {
    std::string_view trimmed = trim_unicode_white_space(*request.session_id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return request.trace_id;
}

void bind_active_project(const RequestEnvelope& request, std::string_view root) {
  std::string key = request_context_key(request);
  std::string value(root);
  auto guard = active_project_registry().lock();
  if (guard.poisoned()) return;
  (*guard).insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> active_project_for_request(const RequestEnvelope& request) {
  std::string key = request_context_key(request);
  auto guard = active_project_registry().lock();
  if (guard.poisoned()) return std::nullopt;
  auto it = guard->find(key);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> first_active_project() {
  auto guard = active_project_registry().lock();
  if (guard.poisoned() || guard->empty()) return std::nullopt;
  return guard->begin()->second;
}

ResponseEnvelope warmup_required_response(RequestEnvelope request, std::string_view action) {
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
