// Builders fill every envelope the same way; the writers keep declaration order.
#include "envelope.hpp"

#include <malloc.h>

#include <charconv>
#include <utility>

namespace kivo::adapter {

ResponseEnvelope error_envelope(std::string request_id, std::string trace_id, ResponseError error) {
  ResponseEnvelope out;
  out.request_id = std::move(request_id);
  out.trace_id = std::move(trace_id);
  out.status = "error";
  out.error = std::move(error);
  out.cost_duration_ms = 0;
  return out;
}

ResponseEnvelope ok_response(RequestEnvelope request, JsonText data) {
  ResponseEnvelope out;
  out.request_id = std::move(request.request_id);
  out.trace_id = std::move(request.trace_id);
  out.status = "ok";
  out.data = std::move(data);
  out.cost_duration_ms = 1;
  return out;
}

ResponseEnvelope error_response(RequestEnvelope request, std::string_view code,
                                std::string_view message, bool retryable, std::string_view node,
                                JsonText details) {
  ResponseError error{std::string(code), std::string(message), retryable, std::string(node),
                      std::move(details)};
  return error_envelope(std::move(request.request_id), std::move(request.trace_id),
                        std::move(error));
}

ResponseEnvelope bad_request_response(RequestEnvelope request, std::string_view message) {
  return error_response(std::move(request), kCodeBadRequest, message, false, kNodeAdapter,
                        empty_json_object());
}

ResponseEnvelope internal_error_response(RequestEnvelope request, std::string message) {
  return error_response(std::move(request), kCodeInternal, message, true, kNodeAdapter,
                        empty_json_object());
}

void serialize_response_error(const ResponseError& error, std::string& out) {
  out.append("{\"code\":");
  append_json_string(out, error.code);
  out.append(",\"message\":");
  append_json_string(out, error.message);
  out.append(error.retryable ? ",\"retryable\":true" : ",\"retryable\":false");
  out.append(",\"node\":");
  append_json_string(out, error.node);
  out.append(",\"details\":");
  out.append(error.details.text);
  out.push_back('}');
}

namespace {

// Below this the data is copied, so that the caller's buffer keeps its storage for the next
// answer; above it the data's own storage becomes the line.
constexpr size_t kTakeOverDataBytes = size_t{64} << 10;

// Everything before the data's text, then everything after it.
void append_head(const ResponseEnvelope& envelope, std::string& out) {
  out.append("{\"version\":");
  append_json_string(out, envelope.version);
  out.append(",\"request_id\":");
  append_json_string(out, envelope.request_id);
  out.append(",\"trace_id\":");
  append_json_string(out, envelope.trace_id);
  out.append(",\"status\":");
  append_json_string(out, envelope.status);
  out.append(",\"data\":");
}

void append_tail(const ResponseEnvelope& envelope, std::string& out) {
  out.append(",\"error\":");
  if (envelope.error) {
    serialize_response_error(*envelope.error, out);
  } else {
    out.append("null");
  }
  out.append(envelope.fallback_used ? ",\"fallback_used\":true" : ",\"fallback_used\":false");
  out.append(",\"cost\":{\"duration_ms\":");
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, envelope.cost_duration_ms);
  out.append(digits, written.ptr);
  out.append("}}");
}

}  // namespace

void serialize_response_envelope(const ResponseEnvelope& envelope, std::string& out) {
  append_head(envelope, out);
  out.append(envelope.data ? std::string_view(envelope.data->text) : std::string_view("null"));
  append_tail(envelope, out);
}

void serialize_response_envelope(ResponseEnvelope&& envelope, std::string& out) {
  if (!envelope.data || envelope.data->text.size() < kTakeOverDataBytes || !out.empty())
    return serialize_response_envelope(std::as_const(envelope), out);
  std::string head;
  append_head(envelope, head);
  std::string line = std::move(envelope.data->text);
  envelope.data.reset();
  // A string grown by doubling nearly always has room for the few bytes around the data, so
  // this moves the text along instead of allocating it a second time.
  line.insert(0, head);
  append_tail(envelope, line);
  out.swap(line);
}

// A few MiB: trimming walks every arena, which costs far less than writing an answer this big.
constexpr size_t kReleaseAfterBytes = size_t{4} << 20;

// glibc raises its thresholds each time a big block is freed, until every answer lives in
// the arenas and each worker's arena keeps up to 64 MiB on top that no trim gives back.
// Fixed thresholds keep big buffers in their own mappings, returned as soon as they are
// freed, and let an arena shrink when its top grows past a few MiB.
constexpr int kOwnMappingBytes = 1 << 20;
constexpr int kArenaTrimBytes = 4 << 20;

void tune_allocator_for_big_answers() {
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_TRIM_THRESHOLD, kArenaTrimBytes);
}

void release_sent_line(std::string& line) {
  if (line.capacity() < kReleaseAfterBytes) return;
  std::string().swap(line);
  malloc_trim(0);
}

}  // namespace kivo::adapter
