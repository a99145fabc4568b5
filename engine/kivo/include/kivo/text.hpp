// Text services: UTF-8 validation and repair, Unicode white space, lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

bool is_valid_utf8(std::string_view s);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
// The character that starts at s[i] (i < s.size()) and, in len, its length in bytes. An
// ill-formed sequence gives U+FFFD and the length of its maximal ill-formed subpart (at
// least 1), so stepping by len walks any bytes to their end.
char32_t decode_utf8(std::string_view s, size_t i, size_t& len);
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
// Equal once ASCII letters are folded to lower case; other bytes compare as they are.
bool equals_ascii_folded(std::string_view a, std::string_view b);
bool starts_with_ascii_folded(std::string_view text, std::string_view prefix);

// A copy of s with every byte `from` replaced by `to`.
std::string replace_byte(std::string_view s, char from, char to);

}  // namespace kivo
