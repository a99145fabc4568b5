// The request-envelope reader on any line: an envelope or an error, never a crash. An envelope
// that reads, written back as an object, reads again to the same fields; one that the version
// gate (or the unknown-action answer) handles without touching the disk gets a response that
// writes as JSON and echoes its identifiers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "envelope.hpp"
#include "fuzz_check.hpp"
#include "kivo/json.hpp"
#include "kivo/json_reader.hpp"
#include "request_envelope.hpp"

namespace {

using kivo::Json;
using kivo::adapter::RequestEnvelope;
using kivo::fuzzing::check;

Json as_object(const RequestEnvelope& e) {
  Json o = Json::object();
  o["version"] = e.version;
  o["request_id"] = e.request_id;
  o["trace_id"] = e.trace_id;
  if (e.session_id) o["session_id"] = *e.session_id;
  o["source"] = e.source;
  o["target"] = e.target;
  o["action"] = e.action;
  o["payload"] = e.payload;
  if (e.meta) o["meta"] = *e.meta;
  return o;
}

bool same_fields(const RequestEnvelope& a, const RequestEnvelope& b) {
  return a.version == b.version && a.request_id == b.request_id && a.trace_id == b.trace_id &&
         a.session_id == b.session_id && a.source == b.source && a.target == b.target &&
         a.action == b.action && a.payload == b.payload && a.meta == b.meta;
}

// Answers that read nothing from the disk and keep no state: another version, or an action
// name outside the table (the router then does not read the payload).
bool answer_is_pure(const RequestEnvelope& e) {
  if (e.version != "v0") return true;
  static constexpr std::string_view kActions[] = {
      // clang-format off
      "system.health",   "project.activate", "system.warmup",        "repo.map",
      "symbol.lookup",   "symbol.resolve",   "symbol.lookup.static", "symbol.lookup.fuzzy",
      "graph.calls",     "patch.apply"};
  // clang-format on
  for (auto a : kActions)
    if (e.action == a) return false;
  return true;
}

void check_response(const RequestEnvelope& request) {
  kivo::adapter::ServiceState state;  // fresh: a pure answer reads none of it
  auto response = kivo::adapter::route_request_with_version_gate(state, RequestEnvelope(request));
  std::string text;
  kivo::adapter::serialize_response_envelope(response, text);
  check(text.find('\n') == std::string::npos, "response holds a line feed", text);
  auto parsed = kivo::parse_json_document(text);
  check(parsed.ok(), "response is not JSON", text);
  const Json& v = parsed.value();
  check(v.is_object() && v.value("request_id", Json()) == request.request_id &&
            v.value("trace_id", Json()) == request.trace_id,
        "response does not echo the identifiers", text);
  check(v.value("status", Json()) == "error", "a pure answer is not an error", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto read = kivo::adapter::deserialize_request_envelope(line);
  if (!read) {
    check(!read.error().message.empty(), "empty error text");
    return 0;
  }
  const RequestEnvelope& first = read.value();
  const std::string written = kivo::to_json_text(as_object(first));
  auto again = kivo::adapter::deserialize_request_envelope(written);
  check(again.ok(), "written envelope does not read back", written);
  check(same_fields(first, again.value()), "envelope changed through write and read", written);
  if (answer_is_pure(first)) check_response(first);
  return 0;
}
