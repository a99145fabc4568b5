// Reading a request line into a RequestEnvelope, and the protocol-version gate.
#pragma once

#include <string_view>

#include "envelope.hpp"
#include "kivo/json_reader.hpp"
#include "service_state.hpp"

namespace kivo::adapter {

Result<RequestEnvelope, JsonReadError> deserialize_request_envelope(std::string_view line);

// "v0" goes to dispatch_action; any other version is answered here.
ResponseEnvelope route_request_with_version_gate(ServiceState& state, RequestEnvelope&& request);

}  // namespace kivo::adapter

namespace kivo::adapter {
// The field number (0 to 8) a key selects, or -1 for a key that is ignored.
int request_envelope_field_index(std::string_view key);
std::string_view request_envelope_expecting();
}  // namespace kivo::adapter
