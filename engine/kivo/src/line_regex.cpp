// RE2 behind a small interface. RE2's own `\s` is ASCII only and its `\b` ASCII only, so the
// pattern text is rewritten to explicit Unicode classes before it is compiled.
#include "kivo/line_regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

namespace kivo {
namespace {

// The Unicode White_Space set, as the body of a bracketed class.
constexpr std::string_view kWhiteSpaceBody =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}";

// Characters that are not Unicode word characters (Alphabetic, marks, decimal digits,
// connector punctuation, joiners). Alphabetic is the letters, letter numbers and a few
// enclosed Latin letters, listed here since RE2 has no Alphabetic property.
constexpr std::string_view kNotWordClass =
    "[^\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}"
    "\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}]";

// A pattern starting so begins with a Unicode word boundary (see the header for the limits).
constexpr std::string_view kLeadingBoundaryPrefix = "\\b";

re2::RE2::Options line_options() {
  re2::RE2::Options options;  // UTF-8, leftmost-first, case-sensitive, ^ and $ at the ends
  options.set_log_errors(false);
  return options;
}

}  // namespace

Result<std::string> translate_line_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 128);
  size_t i = 0;
  if (pattern.starts_with(kLeadingBoundaryPrefix)) {
    out.append("(^|").append(kNotWordClass).append(")");
    i = kLeadingBoundaryPrefix.size();
  }
  bool in_class = false;
  bool class_start = false;  // just after "[" or "[^": a "]" here is a literal
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return fail("trailing backslash");
      const char e = pattern[i + 1];
      i += 2;
      class_start = false;
      if (e == 's') {
        if (in_class)
          out.append(kWhiteSpaceBody);
        else
          out.append("[").append(kWhiteSpaceBody).append("]");
      } else if (e == 'S') {
        if (in_class) return fail("\\S inside a character class is not supported");
        out.append("[^").append(kWhiteSpaceBody).append("]");
      } else if (e == 'b' || e == 'B') {
        return fail("word boundary is supported only at the start of the pattern");
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
      continue;
    }
    if (in_class) {
      if (c == ']' && !class_start) {
        in_class = false;
      } else if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
        // A POSIX class such as [:alpha:] inside a bracket: copy it as one piece.
        const size_t close = pattern.find(":]", i + 2);
        if (close != std::string_view::npos) {
          out.append(pattern.substr(i, close + 2 - i));
          i = close + 2;
          class_start = false;
          continue;
        }
      }
      class_start = class_start && c == '^' && pattern[i - 1] == '[';
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      class_start = true;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

LineRegex::LineRegex(std::unique_ptr<re2::RE2> search_re, std::unique_ptr<re2::RE2> anchored_re)
    : search_re_(std::move(search_re)), anchored_re_(std::move(anchored_re)) {}
LineRegex::LineRegex(LineRegex&&) noexcept = default;
LineRegex& LineRegex::operator=(LineRegex&&) noexcept = default;
LineRegex::~LineRegex() = default;

Result<LineRegex> LineRegex::compile(std::string_view pattern) {
  const auto build = [](std::string_view p) -> Result<std::unique_ptr<re2::RE2>> {
    auto translated = translate_line_pattern(p);
    if (!translated) return fail(std::move(translated).error());
    auto re = std::make_unique<re2::RE2>(*translated, line_options());
    if (!re->ok()) return fail(re->error());
    return re;
  };
  auto search_re = build(pattern);
  if (!search_re) return fail(std::move(search_re).error());
  std::unique_ptr<re2::RE2> anchored_re;
  if (pattern.starts_with(kLeadingBoundaryPrefix)) {
    auto rest = build(pattern.substr(kLeadingBoundaryPrefix.size()));
    if (!rest) return fail(std::move(rest).error());
    anchored_re = std::move(rest).value();
  }
  return LineRegex(std::move(search_re).value(), std::move(anchored_re));
}

int LineRegex::group_count() const {
  return search_re_->NumberOfCapturingGroups() - (anchored_re_ ? 1 : 0);
}

// Bytes of the character that the boundary group took in a match starting at match_start.
// Past the first byte it always took one; at the very start it took none when the pattern
// proper matches there, since leftmost-first tries "^" first.
size_t LineRegex::boundary_width(std::string_view text, const char* match_start) const {
  if (match_start == text.data()) {
    const re2::StringPiece input(text.data(), text.size());
    if (anchored_re_->Match(input, 0, input.size(), re2::RE2::ANCHOR_START, nullptr, 0)) return 0;
  }
  const auto lead = static_cast<unsigned char>(*match_start);
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

bool LineRegex::match(std::string_view text, bool anchored,
                      std::span<std::string_view> groups) const {
  const re2::RE2& re = anchored && anchored_re_ ? *anchored_re_ : *search_re_;
  const size_t shift = !anchored && anchored_re_ ? 1 : 0;
  const re2::StringPiece input(text.data(), text.size());
  const auto anchor = anchored ? re2::RE2::ANCHOR_BOTH : re2::RE2::UNANCHORED;
  if (groups.empty()) return re.Match(input, 0, input.size(), anchor, nullptr, 0);

  // Slot 0 is the whole match, then the boundary group when there is one. Only the whole
  // match wanted: leave the boundary group out too, so the DFA alone answers.
  const size_t available = static_cast<size_t>(re.NumberOfCapturingGroups()) + 1;
  const size_t wanted = groups.size() == 1 ? 1 : std::min(groups.size() + shift, available);
  re2::StringPiece small[8];
  std::vector<re2::StringPiece> large;
  re2::StringPiece* slots = small;
  if (wanted > std::size(small)) {
    large.resize(wanted);
    slots = large.data();
  }
  if (!re.Match(input, 0, input.size(), anchor, slots, static_cast<int>(wanted))) return false;

  const char* begin = slots[0].data();
  if (shift) begin += wanted > 1 ? slots[1].size() : boundary_width(text, begin);
  groups[0] =
      std::string_view(begin, static_cast<size_t>(slots[0].data() + slots[0].size() - begin));
  for (size_t g = 1; g < groups.size(); ++g) {
    if (g + shift >= wanted) {
      groups[g] = std::string_view();
      continue;
    }
    const re2::StringPiece& s = slots[g + shift];
    groups[g] = s.data() ? std::string_view(s.data(), s.size()) : std::string_view();
  }
  return true;
}

bool LineRegex::search(std::string_view text, std::span<std::string_view> groups) const {
  return match(text, false, groups);
}

bool LineRegex::full_match(std::string_view text, std::span<std::string_view> groups) const {
  return match(text, true, groups);
}

}  // namespace kivo
