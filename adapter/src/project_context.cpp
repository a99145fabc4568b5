// Context keys and the active-project registry.
#include "project_context.hpp"

#include "kivo/text.hpp"

namespace kivo::adapter {

std::string request_context_key(const RequestEnvelope& request) {
  if (request.session_id) {
    // A session id of nothing but white space counts as absent, and " s1 " and "s1" share one key.
    // The trace id below is used as it stands, without trimming.
    std::string_view trimmed = trim_unicode_white_space(*request.session_id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return request.trace_id;
}

void bind_active_project(ActiveProjectRegistry& registry, const RequestEnvelope& request,
                         std::string_view root) {
  // Key and value are built before the lock is taken, which keeps the copying out of the locked
  // section. A later binding under the same key replaces the earlier root.
  std::string key = request_context_key(request);
  std::string value(root);
  auto guard = registry.lock();
  if (guard.poisoned()) return;
  (*guard).insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> active_project_for_request(ActiveProjectRegistry& registry,
                                                      const RequestEnvelope& request) {
  std::string key = request_context_key(request);
  auto guard = registry.lock();
  if (guard.poisoned()) return std::nullopt;
  auto it = guard->find(key);
  if (it == guard->end()) return std::nullopt;
  // The copy is made while the guard is still held, so another thread's rebinding cannot disturb
  // the text the caller gets.
  return it->second;
}

std::optional<std::string> first_active_project(ActiveProjectRegistry& registry) {
  auto guard = registry.lock();
  if (guard.poisoned() || guard->empty()) return std::nullopt;
  return guard->begin()->second;
}

}  // namespace kivo::adapter
