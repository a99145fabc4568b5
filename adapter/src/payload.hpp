// Reading payload members: exact keys, a member of the wrong kind counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/json.hpp"

namespace kivo::adapter {

// The member under key when payload is an object holding it; nullptr otherwise.
const Json* payload_member(const Json& payload, std::string_view key);
// The member's text when it is a JSON string.
std::optional<std::string_view> payload_string(const Json& payload, std::string_view key);
// The member's value when the reader holds it as an unsigned 64-bit integer.
std::optional<uint64_t> payload_unsigned(const Json& payload, std::string_view key);
// True only for the JSON literal true.
bool payload_flag(const Json& payload, std::string_view key);

// "path" when it is a string, else "project_root" when it is a string, else none.
std::optional<std::string> payload_project_root(const Json& payload);
// "symbol" when it is a string, untouched.
std::optional<std::string> payload_symbol(const Json& payload);
// "limit" when a non-negative integer other than 0, capped at 50; else 10.
uint64_t payload_limit(const Json& payload);

}  // namespace kivo::adapter
