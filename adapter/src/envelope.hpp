// Request and response envelopes, the four response builders and the two writers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kivo/json.hpp"
#include "kivo/result.hpp"

namespace kivo::adapter {

struct RequestEnvelope {
  std::string version;
  std::string request_id;
  std::string trace_id;
  std::optional<std::string> session_id;
  std::string source;
  std::string target;
  std::string action;
  Json payload;
  std::optional<Json> meta;
};

// Values inside the two records are held as their written text: an answer is built once, as
// the text that goes to the wire, and never as a tree.
struct ResponseError {
  std::string code;
  std::string message;
  bool retryable = false;
  std::string node;
  JsonText details = empty_json_object();
};

struct ResponseEnvelope {
  std::string version = "v0";
  std::string request_id;
  std::string trace_id;
  std::string status;
  std::optional<JsonText> data;
  std::optional<ResponseError> error;
  bool fallback_used = false;
  uint64_t cost_duration_ms = 0;  // the one member of `cost`
};

inline constexpr std::string_view kNodeAdapter = "Adapter";
inline constexpr std::string_view kNodeAnalyze = "Analyze";
inline constexpr std::string_view kNodeExecute = "Execute";
inline constexpr std::string_view kCodeBadRequest = "COMMON_BAD_REQUEST";
inline constexpr std::string_view kCodeInternal = "COMMON_INTERNAL";

ResponseEnvelope ok_response(RequestEnvelope request, JsonText data);
ResponseEnvelope error_response(RequestEnvelope request, std::string_view code,
                                std::string_view message, bool retryable, std::string_view node,
                                JsonText details);
ResponseEnvelope bad_request_response(RequestEnvelope request, std::string_view message);
ResponseEnvelope internal_error_response(RequestEnvelope request, std::string message);

// An error envelope for identifiers that did not come from a readable request.
ResponseEnvelope error_envelope(std::string request_id, std::string trace_id, ResponseError error);

// Append the compact JSON text; the records keep their field order on the wire. The second
// form may take over the data's storage for the line instead of copying a big answer.
void serialize_response_envelope(const ResponseEnvelope& envelope, std::string& out);
void serialize_response_envelope(ResponseEnvelope&& envelope, std::string& out);
void serialize_response_error(const ResponseError& error, std::string& out);

// Called once a line has been sent: a big one gives its storage back, and the allocator then
// returns its free memory to the system, so one big answer does not leave the process big.
void release_sent_line(std::string& line);
// Fixed allocator thresholds for the process, set before any thread starts: see the .cpp.
void tune_allocator_for_big_answers();

}  // namespace kivo::adapter
