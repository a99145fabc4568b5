// Builders fill every envelope the same way; the writers keep declaration order.
#include "envelope.hpp"

namespace kivo::adapter {

// Builds response envelopes and writes them as compact JSON. The error builders funnel through
// error_response into error_envelope, which can also be called with bare identifiers when there is
// no request. A success sets data and a failure sets error; the member left unset is written as
// null. The writers append to the caller's string, so one buffer can serve many answers if the
// caller clears it in between.
ResponseEnvelope error_envelope(std::string request_id, std::string trace_id, ResponseError error) {
  ResponseEnvelope out;
  out.request_id = std::move(request_id);
  out.trace_id = std::move(trace_id);
  out.status = "error";
  out.error = std::move(error);
  out.cost = Json::object({{"duration_ms", 0u}});
  return out;
}

// Only the two identifiers survive from the request; the rest is dropped with it. The cost is a
// fixed value here, as it is for errors.
ResponseEnvelope ok_response(RequestEnvelope request, Json data) {
  ResponseEnvelope out;
  out.request_id = std::move(request.request_id);
  out.trace_id = std::move(request.trace_id);
  out.status = "ok";
  out.data = std::move(data);
  out.cost = Json::object({{"duration_ms", 1u}});
  return out;
}

// Copies code, message and node into the error, so the views need to last only for this call.
ResponseEnvelope error_response(RequestEnvelope request, std::string_view code,
                                std::string_view message, bool retryable, std::string_view node,
                                Json details) {
  ResponseError error{std::string(code), std::string(message), retryable, std::string(node),
                      std::move(details)};
  return error_envelope(std::move(request.request_id), std::move(request.trace_id),
                        std::move(error));
}

// Marked not retryable, since the same request would be refused again.
ResponseEnvelope bad_request_response(RequestEnvelope request, std::string_view message) {
  return error_response(std::move(request), kCodeBadRequest, message, false, kNodeAdapter,
                        Json::object());
}

// Unlike a bad request, this is marked retryable.
ResponseEnvelope internal_error_response(RequestEnvelope request, std::string message) {
  return error_response(std::move(request), kCodeInternal, message, true, kNodeAdapter,
                        Json::object());
}

// Each fragment after the first carries its own leading comma, so a field added or moved must keep
// that pattern.
Status serialize_response_error(const ResponseError& error, std::string& out) {
  out.append("{\"code\":");
  append_json_string(out, error.code);
  out.append(",\"message\":");
  append_json_string(out, error.message);
  out.append(error.retryable ? ",\"retryable\":true" : ",\"retryable\":false");
  out.append(",\"node\":");
  append_json_string(out, error.node);
  out.append(",\"details\":");
  append_json(out, error.details);
  out.push_back('}');
  return {};
}

// Adds no line feed; the connection code appends it before sending.
Status serialize_response_envelope(const ResponseEnvelope& envelope, std::string& out) {
  out.append("{\"version\":");
  append_json_string(out, envelope.version);
  out.append(",\"request_id\":");
  append_json_string(out, envelope.request_id);
  out.append(",\"trace_id\":");
  append_json_string(out, envelope.trace_id);
  out.append(",\"status\":");
  append_json_string(out, envelope.status);
  out.append(",\"data\":");
  if (envelope.data) {
    append_json(out, *envelope.data);
  } else {
    out.append("null");
  }
  out.append(",\"error\":");
  if (envelope.error) {
    // On failure out keeps the text appended so far, so the caller must not send it.
    if (auto s = serialize_response_error(*envelope.error, out); !s) return s;
  } else {
    out.append("null");
  }
  out.append(envelope.fallback_used ? ",\"fallback_used\":true" : ",\"fallback_used\":false");
  out.append(",\"cost\":");
  append_json(out, envelope.cost);
  out.push_back('}');
  return {};
}

}  // namespace kivo::adapter
