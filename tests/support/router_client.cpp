/*
 * Runs a request line through envelope reading, the version gate with the router, and answer
 * writing, all in the calling thread; request() wraps this in JSON on both sides.
 */
#include "router_client.hpp"

#include <stdexcept>

#include "kivo/json_reader.hpp"
#include "request_envelope.hpp"

namespace kivo::testing {

std::string RouterClient::roundtrip(std::string_view line) {
  auto read = adapter::deserialize_request_envelope(line);
  // Throws instead of answering, so a malformed line ends the test here and never reaches the
  // router.
  if (!read) throw std::runtime_error("unreadable request: " + read.error().message);
  std::string answer;
  adapter::serialize_response_envelope(
      adapter::route_request_with_version_gate(state_, std::move(read).value()), answer);
  return answer;
}

Json RouterClient::request(const Json& envelope) {
  const std::string answer = roundtrip(to_json_text(envelope));
  auto parsed = parse_json_document(answer);
  if (!parsed) throw std::runtime_error("unparsable answer: " + answer);
  return std::move(parsed.value());
}

adapter::HttpReply RouterClient::get(std::string_view path) {
  return adapter::handle_get_endpoint(state_, path);
}

}  // namespace kivo::testing
