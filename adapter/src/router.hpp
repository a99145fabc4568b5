// The action router: one envelope in, exactly one envelope out.
#pragma once

#include "envelope.hpp"

namespace kivo::adapter {

ResponseEnvelope dispatch_action(RequestEnvelope request);

}  // namespace kivo::adapter
