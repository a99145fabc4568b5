// (placeholder until the Java-side branches land)
#include "analysis_actions.hpp"

namespace kivo::adapter {
namespace {
ResponseEnvelope not_yet(RequestEnvelope request) {
  return error_response(std::move(request), "ADAPTER_ROUTE_FAILED", "unsupported action", true,
                        kNodeAdapter, Json::object());
}
}  // namespace
ResponseEnvelope handle_repo_map(RequestEnvelope request) { return not_yet(std::move(request)); }
ResponseEnvelope handle_exact_lookup(RequestEnvelope request) { return not_yet(std::move(request)); }
ResponseEnvelope handle_fuzzy_lookup(RequestEnvelope request) { return not_yet(std::move(request)); }
ResponseEnvelope handle_patch_apply(RequestEnvelope request) { return not_yet(std::move(request)); }
}  // namespace kivo::adapter
