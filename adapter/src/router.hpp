// The action router: one envelope in, exactly one envelope out.
#pragma once

#include "envelope.hpp"
#include "service_state.hpp"

namespace kivo::adapter {

ResponseEnvelope dispatch_action(ServiceState& state, RequestEnvelope&& request);

}  // namespace kivo::adapter
