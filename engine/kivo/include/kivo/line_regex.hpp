// Regular expressions over single lines, on RE2 (linear time, leftmost-first like the patterns
// expect). Patterns are written in the usual Perl-like syntax with Unicode meanings that RE2
// lacks supplied here: `\s` (and `\S`) is the Unicode White_Space set, and a `\b` at the very
// start of the pattern is a Unicode word boundary. `^` and `$` match only at the ends of the
// searched text; matching is case-sensitive and UTF-8.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kivo/result.hpp"

namespace re2 {
class RE2;
}

namespace kivo {

class LineRegex {
 public:
  // Fails with the engine's description when the pattern does not compile. A leading `\b`
  // must be followed by something that begins with a word character (the emulation takes
  // the character before it); a `\b` or `\B` anywhere else is refused.
  static Result<LineRegex> compile(std::string_view pattern);

  LineRegex(LineRegex&&) noexcept;
  LineRegex& operator=(LineRegex&&) noexcept;
  ~LineRegex();

  // Number of capturing groups in the pattern as written.
  int group_count() const;

  // Leftmost-first match anywhere in text. groups[0] receives the whole match, groups[i]
  // group i, or an empty view with a null data() when the group took no part (or does not
  // exist). Pass only as many slots as you read: with no slot, or only groups[0], the engine
  // runs its DFA alone, several times faster than when it must track groups.
  bool search(std::string_view text, std::span<std::string_view> groups) const;
  // The same, but the match must cover the whole text.
  bool full_match(std::string_view text, std::span<std::string_view> groups) const;

 private:
  LineRegex(std::unique_ptr<re2::RE2> search_re, std::unique_ptr<re2::RE2> anchored_re);
  bool match(std::string_view text, bool anchored, std::span<std::string_view> groups) const;
  size_t boundary_width(std::string_view text, const char* match_start) const;

  // With a leading boundary the search program starts with a group of its own that takes the
  // character before the boundary; anchored matching needs no boundary at all (the pattern
  // then begins with a word character at the start), so it has its own program without it.
  std::unique_ptr<re2::RE2> search_re_;
  std::unique_ptr<re2::RE2> anchored_re_;  // null without a leading boundary
};

// The pattern as handed to RE2; exposed for tests.
Result<std::string> translate_line_pattern(std::string_view pattern);

}  // namespace kivo
