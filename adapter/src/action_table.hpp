// The actions of the protocol, one row each: name, handler, category, preconditions and
// description. The router dispatches from the rows, the precondition gate enforces them and
// the capability listing prints them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "envelope.hpp"
#include "service_state.hpp"

namespace kivo::adapter {

// What a handler gets beside its request: the service's state and what the gate resolved.
struct ActionContext {
  ServiceState& state;
  std::string project_root;  // set when the action requires project context
};

using ActionHandler = ResponseEnvelope (*)(const ActionContext& context, RequestEnvelope request);

struct Preconditions {
  bool warmup = false;              // refused until the first system.warmup
  bool project_activation = false;  // the root bound by project.activate stands in for one
  bool project_context = false;     // refused without a project root
};

struct ActionRow {
  std::string_view name;
  ActionHandler handler;
  std::string_view category;
  Preconditions preconditions;
  std::string_view description;
};

// All rows, in the order the capability listing shows them.
std::span<const ActionRow> action_table();
// The row whose name is exactly name (bytes, case and blanks included); nullptr otherwise.
const ActionRow* find_action(std::string_view name);

}  // namespace kivo::adapter
