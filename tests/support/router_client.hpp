// Requests answered in memory: the same envelope line in and the same answer line out as over
// TCP, through the router and a state the test owns, with no socket and no thread.
#pragma once

#include <string>
#include <string_view>

#include "capabilities.hpp"
#include "kivo/json.hpp"
#include "service_state.hpp"

namespace kivo::testing {

class RouterClient {
 public:
  explicit RouterClient(adapter::ServiceState& state) : state_(state) {}

  // Sends one compact envelope and parses the answer.
  Json request(const Json& envelope);
  // One request line (no "\n") to its answer line; the line must be a readable envelope.
  std::string roundtrip(std::string_view line);
  // What GET path answers.
  adapter::HttpReply get(std::string_view path);

  adapter::ServiceState& state() { return state_; }

 private:
  adapter::ServiceState& state_;
};

}  // namespace kivo::testing
