// The action router: one envelope in, exactly one envelope out.
#include "router.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "action_table.hpp"
#include "analysis_actions.hpp"
#include "capabilities.hpp"
#include "payload.hpp"
#include "preconditions.hpp"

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

// The bad request of an action that needs a root in its own payload, with a usable example.
ResponseEnvelope explicit_root_required(RequestEnvelope request, std::string_view action,
                                        std::string_view message) {
  // The details are finished before the request is moved into the answer. In the message
  // "project_root|path" stands for either key, as payload_project_root accepts both.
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

// Its row has no preconditions, so it answers before any warm-up or binding; the listing is then
// given an empty root and a false flag as they stand.
ResponseEnvelope system_health(const ActionContext& context, RequestEnvelope request) {
  ServiceState& state = context.state;
  JsonText listing = build_capability_listing(
      active_project_for_request(state.active_projects, request), state.warmed_up.load());
  return ok_response(std::move(request), std::move(listing));
}

ResponseEnvelope project_activate(const ActionContext& context, RequestEnvelope request) {
  // The root is read from the payload here because the row asks for no project context, which
  // leaves context.project_root empty.
  auto root = payload_project_root(request.payload);
  if (!root)
    return explicit_root_required(std::move(request), "project.activate", kActivateNeedsRoot);
  // Bound under the session id or, without one, the trace id. In the second case just requests
  // that repeat the trace id find the binding, which is why the answer names the key. The root is
  // stored as given.
  bind_active_project(context.state.active_projects, request, *root);
  JsonText data = write_json([&](JsonWriter& out) {
    out.object([&] {
      out.attribute("active_project", *root);
      out.attribute("context_key", request_context_key(request));
      out.attribute("status", "ok");
    });
  });
  return ok_response(std::move(request), std::move(data));
}

ResponseEnvelope system_warmup(const ActionContext& context, RequestEnvelope request) {
  ServiceState& state = context.state;
  // Taken before the payload is read, so duration_ms covers the binding and the scan. The steady
  // clock is not moved by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  auto root = payload_project_root(request.payload);
  if (!root) return explicit_root_required(std::move(request), "system.warmup", kWarmupNeedsRoot);
  // Bound first, so the binding stays when the scan fails.
  bind_active_project(state.active_projects, request, *root);
  auto refreshed = refresh_warmup_snapshot(state.warmup_snapshots, *root);
  // Set before the result is looked at, so a failed scan also opens the warm-up gate in
  // check_preconditions. A request without a root has returned earlier and leaves the flag alone.
  state.warmed_up.exchange(true, std::memory_order_seq_cst);
  if (!refreshed.ok()) {
    return internal_error_response(std::move(request),
                                   std::string(kWarmupFailedPrefix) + refreshed.error().display());
  }
  // A reference into refreshed, which has to stay alive until the data is written.
  const WarmupResult& result = refreshed.value();
  // The cast drops the fraction: 1.9 ms is reported as 1.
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

constexpr Preconditions kNoPreconditions{};
// Such a row needs a warm-up and a root, and takes the root from the payload or, through
// project_activation, from an earlier binding.
constexpr Preconditions kWarmProject{
    .warmup = true, .project_activation = true, .project_context = true};

// The protocol, one action a row, in the order the capability listing shows them. The listing
// adds to the description of each action that requires project context how to give it.
// clang-format off
constexpr std::array<ActionRow, 10> kActionTable = {{
    // name                  handler              category   preconditions     description
    {"system.health",        system_health,       "system",  kNoPreconditions, "service health and capability listing"},
    {"project.activate",     project_activate,    "system",  kNoPreconditions, "bind active project root to current session/trace context"},
    {"system.warmup",        system_warmup,       "system",  kNoPreconditions, "preheat runtime and semantic index"},
    {"repo.map",             handle_repo_map,     "context", kNoPreconditions, "repository skeleton map"},
    {"symbol.lookup",        handle_exact_lookup, "context", kWarmProject,     "symbol resolution (LSP preferred)"},
    {"symbol.lookup.static", handle_exact_lookup, "context", kWarmProject,     "symbol resolution from static index"},
    {"symbol.resolve",       handle_exact_lookup, "context", kWarmProject,     "canonical symbol resolve alias"},
    {"symbol.lookup.fuzzy",  handle_fuzzy_lookup, "context", kWarmProject,     "fuzzy symbol lookup (prefix/contains ranking)"},
    {"patch.apply",          handle_patch_apply,  "edit",    kNoPreconditions, "apply search/replace patch"},
    {"graph.calls",          handle_graph_calls,  "graph",   kWarmProject,     "call graph query"},
}};
// clang-format on

// For each name length, a bit per row of that length: a name is matched by its length first
// and then against the bytes of those few rows only, with no allocation and no case change.
using RowMask = uint16_t;
// A seventeenth row would be shifted out of RowMask and never be found; widen RowMask before
// adding it.
static_assert(kActionTable.size() <= 16, "one bit per row");

// Worked out from the table during compilation, so a longer name in a new row enlarges the lookup
// array by itself. The longest now is "symbol.lookup.static" with 20 characters.
constexpr size_t longest_name() {
  size_t longest = 0;
  for (const ActionRow& row : kActionTable) longest = std::max(longest, row.name.size());
  return longest;
}
constexpr size_t kLongestName = longest_name();

// Bit i stands for row i. Three names have 13 characters, in rows 0, 2 and 4, so masks[13] is 1 +
// 4 + 16 = 21. Lengths that no name has keep 0.
constexpr std::array<RowMask, kLongestName + 1> rows_by_length() {
  std::array<RowMask, kLongestName + 1> masks{};
  for (size_t i = 0; i < kActionTable.size(); ++i)
    masks[kActionTable[i].name.size()] |= static_cast<RowMask>(RowMask{1} << i);
  return masks;
}
constexpr auto kRowsByLength = rows_by_length();

ResponseEnvelope unsupported_action(RequestEnvelope request) {
  // The one refusal in the router that passes true here, where explicit_root_required passes
  // false.
  return error_response(std::move(request), kRouteFailed, kUnsupportedAction, true, kNodeAdapter,
                        empty_json_object());
}

}  // namespace

// The span views the constant table, so it and the row pointers from find_action stay valid for
// the whole run.
std::span<const ActionRow> action_table() { return kActionTable; }

const ActionRow* find_action(std::string_view name) {
  // Must come before the lookup, as a longer name would index past the end of kRowsByLength. An
  // empty name is within range and finds an empty mask.
  if (name.size() > kLongestName) return nullptr;
  // Each step clears the lowest set bit: for 13 characters the mask goes 21, 20, 16, 0, and
  // countr_zero gives rows 0, 2 and 4.
  for (RowMask rows = kRowsByLength[name.size()]; rows != 0; rows &= rows - 1) {
    const ActionRow& row = kActionTable[std::countr_zero(rows)];
    // The lengths are equal already, so comparing name.size() bytes stays inside both texts.
    if (std::memcmp(row.name.data(), name.data(), name.size()) == 0) return &row;
  }
  return nullptr;
}

ResponseEnvelope dispatch_action(ServiceState& state, RequestEnvelope&& request) {
  // Looked up while the request still owns its action text. The row belongs to the static table
  // and outlives the moves below.
  const ActionRow* row = find_action(request.action);
  if (row == nullptr) return unsupported_action(std::move(request));
  // The root starts empty and is filled by check_preconditions; it stays empty for rows that need
  // no project context, whose handlers must not rely on it.
  ActionContext context{state, {}};
  // A refusal has already taken the request into its envelope, so this path must return; after a
  // pass the request is whole and can be moved to the handler.
  if (auto refused = check_preconditions(*row, state, request, context.project_root))
    return std::move(*refused);
  return row->handler(context, std::move(request));
}

}  // namespace kivo::adapter
