// The action router: one envelope in, exactly one envelope out.
#include "router.hpp"

#include <chrono>

#include "analysis_actions.hpp"
#include "capabilities.hpp"
#include "payload.hpp"
#include "project_context.hpp"
#include "warmup.hpp"

namespace kivo::adapter {

namespace {

constexpr std::string_view kRouteFailed = "ADAPTER_ROUTE_FAILED";
constexpr std::string_view kUnsupportedAction = "unsupported action";
constexpr std::string_view kActivateNeedsRoot =
    "project.activate requires explicit project_root/path";
constexpr std::string_view kWarmupNeedsRoot = "system.warmup requires explicit project_root/path";
constexpr std::string_view kWarmupFailedPrefix = "system.warmup failed: ";
constexpr std::string_view kWarmupCompleted = "internal warmup completed";
constexpr std::string_view kAdapterName = "kivo_adapter";

enum class Action {
  Unsupported,
  SystemHealth,
  ProjectActivate,
  SystemWarmup,
  RepoMap,
  SymbolLookup,
  SymbolResolve,
  SymbolLookupStatic,
  SymbolLookupFuzzy,
  GraphCalls,
  PatchApply,
};

// By byte length first, then the few names of that length; no allocation, no case change.
Action action_of(std::string_view name) {
  switch (name.size()) {
    case 8:
      if (name == "repo.map") return Action::RepoMap;
      break;
    case 11:
      if (name == "graph.calls") return Action::GraphCalls;
      if (name == "patch.apply") return Action::PatchApply;
      break;
    case 13:
      if (name == "system.health") return Action::SystemHealth;
      if (name == "system.warmup") return Action::SystemWarmup;
      if (name == "symbol.lookup") return Action::SymbolLookup;
      break;
    case 14:
      if (name == "symbol.resolve") return Action::SymbolResolve;
      break;
    case 16:
      if (name == "project.activate") return Action::ProjectActivate;
      break;
    case 19:
      if (name == "symbol.lookup.fuzzy") return Action::SymbolLookupFuzzy;
      break;
    case 20:
      if (name == "symbol.lookup.static") return Action::SymbolLookupStatic;
      break;
    default:
      break;
  }
  return Action::Unsupported;
}

// The bad request of an action that needs a root in its own payload, with a usable example.
ResponseEnvelope explicit_root_required(RequestEnvelope request, std::string_view action,
                                        std::string_view message) {
  JsonText details = write_json([&](JsonWriter& out) {
    out.object([&] {
      out.attribute_object("example", [&] {
        out.attribute("action", action);
        out.attribute_object("payload", [&] { out.attribute("project_root", "<project-root>"); });
      });
      out.attribute_array("required", [&] { out.string("project_root|path"); });
    });
  });
  return error_response(std::move(request), kCodeBadRequest, message, false, kNodeAdapter,
                        std::move(details));
}

ResponseEnvelope system_health(RequestEnvelope request) {
  JsonText listing = build_capability_listing(active_project_for_request(request));
  return ok_response(std::move(request), std::move(listing));
}

ResponseEnvelope project_activate(RequestEnvelope request) {
  auto root = payload_project_root(request.payload);
  if (!root)
    return explicit_root_required(std::move(request), "project.activate", kActivateNeedsRoot);
  bind_active_project(request, *root);
  JsonText data = write_json([&](JsonWriter& out) {
    out.object([&] {
      out.attribute("active_project", *root);
      out.attribute("context_key", request_context_key(request));
      out.attribute("status", "ok");
    });
  });
  return ok_response(std::move(request), std::move(data));
}

ResponseEnvelope system_warmup(RequestEnvelope request) {
  const auto started = std::chrono::steady_clock::now();
  auto root = payload_project_root(request.payload);
  if (!root) return explicit_root_required(std::move(request), "system.warmup", kWarmupNeedsRoot);
  // Bound first, so the binding stays when the scan fails.
  bind_active_project(request, *root);
  auto refreshed = refresh_warmup_snapshot(*root);
  warmed_up().exchange(true, std::memory_order_seq_cst);
  if (!refreshed.ok()) {
    return internal_error_response(std::move(request),
                                   std::string(kWarmupFailedPrefix) + refreshed.error().display());
  }
  const WarmupResult& result = refreshed.value();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  JsonText data = write_json([&](JsonWriter& out) {
    out.object([&] {
      out.attribute("adapter", kAdapterName);
      out.attribute_array("changed_files", [&] {
        for (const std::string& path : result.changed_files) out.string(path);
      });
      out.attribute("duration_ms", static_cast<uint64_t>(elapsed.count()));
      out.attribute("message", kWarmupCompleted);
      out.attribute("project_root", *root);
      out.attribute("reindexed_files", result.reindexed_files);
      out.attribute("status", "ready");
    });
  });
  return ok_response(std::move(request), std::move(data));
}

ResponseEnvelope unsupported_action(RequestEnvelope request) {
  return error_response(std::move(request), kRouteFailed, kUnsupportedAction, true, kNodeAdapter,
                        empty_json_object());
}

}  // namespace

ResponseEnvelope dispatch_action(RequestEnvelope request) {
  switch (action_of(request.action)) {
    case Action::SystemHealth:
      return system_health(std::move(request));
    case Action::ProjectActivate:
      return project_activate(std::move(request));
    case Action::SystemWarmup:
      return system_warmup(std::move(request));
    case Action::RepoMap:
      return handle_repo_map(std::move(request));
    case Action::SymbolLookup:
    case Action::SymbolResolve:
    case Action::SymbolLookupStatic:
      return handle_exact_lookup(std::move(request));
    case Action::SymbolLookupFuzzy:
      return handle_fuzzy_lookup(std::move(request));
    case Action::GraphCalls:
      return handle_graph_calls(std::move(request));
    case Action::PatchApply:
      return handle_patch_apply(std::move(request));
    case Action::Unsupported:
      break;
  }
  return unsupported_action(std::move(request));
}

}  // namespace kivo::adapter
