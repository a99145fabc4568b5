// Text services: UTF-8 validation and repair, Unicode white space, lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string utf8_lossy(std::string_view s);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Trims White_Space characters at both ends of valid UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view s);
bool is_blank(std::string_view s);

// Unicode default lower-casing: full mappings, final-sigma rule. ASCII input takes a fast path.
std::string to_lower_full(std::string_view s);
std::string ascii_lower(std::string_view s);
bool is_ascii(std::string_view s);

// A copy of s with every byte `from` replaced by `to`.
std::string replace_byte(std::string_view s, char from, char to);

}  // namespace kivo
