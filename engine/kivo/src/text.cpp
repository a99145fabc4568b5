// UTF-8 checks, White_Space trimming and Unicode lower-casing (ICU for the non-ASCII cases).
#include "kivo/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstring>
#include <vector>

namespace kivo {
namespace {

// Length of the well-formed sequence at s[i], or 0 when the bytes there are ill-formed.
// On failure *bad is the length of the maximal ill-formed subpart (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t* bad) {
  // Bytes are read as unsigned because char may be signed, and then 0xC2 would compare as a
  // negative number.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t n = s.size();
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 fall through to the ill-formed branch: they could only start overlong forms of
  // characters below U+0080.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The limits on the second byte keep out overlong forms (E0 A0 starts at U+0800, F0 90 at
    // U+10000), surrogates (ED A0 would be U+D800) and values above U+10FFFF (F4 8F is the last).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= n) {
      *bad = k;
      return 0;
    }
    const unsigned char d = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      *bad = k;
      // The offending byte is not counted in *bad, so the caller reads it afresh. In E2 82 41 the
      // check fails at k = 2, *bad is 2, and the 41 survives as "A".
      return 0;
    }
  }
  return len;
}

// Does no checking: len must be a non-zero result of utf8_sequence for the same i. E2 82 AC gives
// 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode_at(std::string_view s, size_t i, size_t len) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    // clang-format off
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // clang-format on
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

}  // namespace

char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  size_t bad = 0;
  len = utf8_sequence(s, i, &bad);
  if (len) return decode_at(s, i, len);
  len = bad;
  return kReplacementCharacter;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Most input is ASCII: check eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      // memcpy allows any alignment, and byte order doesn't matter since the mask is the same for
      // every byte.
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The eight-byte loop can stop exactly at the end, where s[i] must not be read.
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t len = utf8_sequence(s, i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Each maximal ill-formed subpart becomes one U+FFFD, so "a", E2 82, "b" comes out as three
// characters. Valid input is copied unchanged.
std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    const size_t len = utf8_sequence(s, i, &bad);
    if (len) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // bad is at least 1, so the loop moves forward on any input.
      i += bad;
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    // clang-format off
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      // clang-format on
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 0;
    if (!is_unicode_white_space(decode_utf8(s, start, len))) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t len = 0;
    if (!is_unicode_white_space(decode_utf8(s, b, len)) || len != end - b) break;
    end = b;
  }
  return s.substr(start, end - start);
}

bool is_blank(std::string_view s) { return trim_unicode_white_space(s).empty(); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool equals_ascii_folded(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_ascii_folded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_folded(text.substr(0, prefix.size()), prefix);
}

std::string to_lower_full(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, s.data(), static_cast<int32_t>(s.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  // The root locale gives the default full mappings with the final-sigma rule.
  std::vector<UChar> dst(static_cast<size_t>(len16) * 3 + 4);
  err = U_ZERO_ERROR;
  int32_t out16 =
      u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<size_t>(out16) + 1);
    err = U_ZERO_ERROR;
    out16 = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, "", &err);
  }
  if (U_FAILURE(err)) return std::string(s);
  int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, dst.data(), out16, &err);
  std::string out(static_cast<size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, dst.data(), out16, &err);
  return out;
}

// Works on bytes: valid UTF-8 stays valid when both from and to are ASCII, since no multi-byte
// sequence contains an ASCII byte.
std::string replace_byte(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

}  // namespace kivo
