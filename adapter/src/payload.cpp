// Reading payload members: exact keys, a member of the wrong kind counts as absent.
#include "payload.hpp"

#include <algorithm>

namespace kivo::adapter {

namespace {
constexpr std::string_view kPathKey = "path";
constexpr std::string_view kProjectRootKey = "project_root";
constexpr std::string_view kSymbolKey = "symbol";
constexpr std::string_view kLimitKey = "limit";
constexpr uint64_t kDefaultLimit = 10;
constexpr uint64_t kMaxLimit = 50;
}  // namespace

// The result points into payload, so it lives no longer than payload and the member do. A member
// holding JSON null is found, and then fails the kind tests of the readers below.
const Json* payload_member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto& object = payload.get_ref<const Json::object_t&>();
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

std::optional<std::string_view> payload_string(const Json& payload, std::string_view key) {
  const Json* member = payload_member(payload, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  // A view of the text inside payload, not a copy; callers that keep it must copy it, as
  // payload_project_root does.
  return std::string_view(member->get_ref<const std::string&>());
}

std::optional<uint64_t> payload_unsigned(const Json& payload, std::string_view key) {
  const Json* member = payload_member(payload, key);
  // The reader keeps digits-only numbers as unsigned; -3, 5.0 and 1e2 arrive as other kinds.
  if (member == nullptr || !member->is_number_unsigned()) return std::nullopt;
  return member->get<uint64_t>();
}

bool payload_flag(const Json& payload, std::string_view key) {
  const Json* member = payload_member(payload, key);
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

std::optional<std::string> payload_project_root(const Json& payload) {
  // An empty string counts as present: {"path": "", "project_root": "/a"} gives the empty text,
  // not "/a".
  if (auto path = payload_string(payload, kPathKey)) return std::string(*path);
  if (auto root = payload_string(payload, kProjectRootKey)) return std::string(*root);
  return std::nullopt;
}

std::optional<std::string> payload_symbol(const Json& payload) {
  if (auto symbol = payload_string(payload, kSymbolKey)) return std::string(*symbol);
  return std::nullopt;
}

uint64_t payload_limit(const Json& payload) {
  auto limit = payload_unsigned(payload, kLimitKey);
  // Absent, of another kind and 0 are treated alike: -3, "5" and 0 all give 10, while 7 stays 7
  // and 200 becomes 50.
  if (!limit || *limit == 0) return kDefaultLimit;
  return std::min(*limit, kMaxLimit);
}

}  // namespace kivo::adapter
