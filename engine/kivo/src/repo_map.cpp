// The Java source index and repository map. It is a line index, not a parser: each line is
// tried against the two patterns, after a cheap test that proves when a pattern cannot match,
// so long and hostile lines cost a scan and not a regex run.
#include "kivo/repo_map.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kivo/fd.hpp"
#include "kivo/os_error.hpp"
#include "kivo/path_text.hpp"
#include "kivo/source_files.hpp"
#include "kivo/text.hpp"
#include "kivo/walker.hpp"

namespace kivo {
namespace {

// The keyword group of the class pattern: a line without one of these cannot match it.
constexpr std::string_view kClassKeywords[] = {"class", "interface", "enum"};

// Next occurrence of a keyword at or after a position, found again only once passed, so the
// text is scanned once per keyword however many lines it has.
class NextOccurrence {
 public:
  NextOccurrence(std::string_view text, std::string_view word) : text_(text), word_(word) {}
  size_t at_or_after(size_t pos) {
    if (!searched_ || (next_ != std::string_view::npos && next_ < pos)) {
      searched_ = true;
      const void* hit =
          ::memmem(text_.data() + pos, text_.size() - pos, word_.data(), word_.size());
      next_ = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text_.data())
                  : std::string_view::npos;
    }
    return next_;
  }

 private:
  std::string_view text_;
  std::string_view word_;
  size_t next_ = std::string_view::npos;
  bool searched_ = false;
};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The method pattern ends in "(...)" then "{" and white space only, so its line must hold a
// "(" and end, once trimmed, in "{". Most lines end in ASCII, which needs no decoding; a
// non-ASCII last byte may be Unicode white space and takes the full trim.
bool may_be_method_head(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && is_ascii_white_space(line[end - 1])) --end;
  if (end == 0) return false;
  if (static_cast<unsigned char>(line[end - 1]) >= 0x80) {
    const std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.empty() || trimmed.back() != '{') return false;
    end = trimmed.size() + static_cast<size_t>(trimmed.data() - line.data());
  } else if (line[end - 1] != '{') {
    return false;
  }
  return std::memchr(line.data(), '(', end) != nullptr;
}

bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The longest tail of s made of identifier bytes.
std::string_view trailing_identifier(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && is_identifier_byte(s[i - 1])) --i;
  return s.substr(i);
}

// Asking the engine for groups costs it several times more than asking whether and where a
// line matches, so the names are read off the match instead, where the patterns fix them:
//
// Class: the match ends in group 2, an identifier right after white space. White space holds
// no identifier byte, so group 2 is the identifier tail of the whole match.
std::string_view class_name_of(std::string_view whole_match) {
  return trailing_identifier(whole_match);
}

// Method: nothing before the parameter list can hold "(" (modifiers, "static", the word run
// and the name cannot), so the list opens at the line's first "(". Group 4 stands before it
// with only white space between, and white space before it; so it is the identifier tail of
// the text before that "(", trimmed.
std::string_view method_name_of(std::string_view line) {
  return trailing_identifier(trim_unicode_white_space(line.substr(0, line.find('('))));
}

std::string_view file_name_of(const WalkEntry& e) {
  if (e.depth > 0) return e.name;
  return path_file_name(e.path).value_or(std::string_view());
}

// Unlike the warm-up, links to directories below the root are reported and not entered (a
// link to a file is still read, see below); in plain pre-order, which is the order of the map.
constexpr WalkOptions kJavaWalk{.follow_links = false, .subdirectories_last = false};

enum class Selected { kNo, kYes };

// Regular file through links: the walker's own type when the entry is no link (or is the
// already followed root), else the metadata read through the link.
Selected select_java_file(const WalkEntry& e) {
  if (e.is_error || e.is_dir) return Selected::kNo;
  // Exact letter case, through links; the warm-up snapshot counts "A.JAVA" too, and links as
  // they stand (adapter/src/warmup.cpp).
  if (!is_java_file_name(file_name_of(e), LetterCase::kExact)) return Selected::kNo;
  if (e.is_file) return Selected::kYes;
  if (!e.is_symlink || e.depth == 0) return Selected::kNo;
  struct stat st;
  const int rc =
      e.dir_fd >= 0 ? ::fstatat(e.dir_fd, e.name.data(), &st, 0) : ::stat(e.path.c_str(), &st);
  return rc == 0 && S_ISREG(st.st_mode) ? Selected::kYes : Selected::kNo;
}

}  // namespace

bool is_control_keyword(std::string_view name) {
  for (auto k : CONTROL_KEYWORDS)
    if (name == k) return true;
  return false;
}

JavaSourceIndexer::JavaSourceIndexer(LineRegex class_re, LineRegex method_re)
    : class_re_(std::move(class_re)), method_re_(std::move(method_re)) {}

Result<JavaSourceIndexer> JavaSourceIndexer::create() {
  auto class_re = LineRegex::compile(JAVA_CLASS_PATTERN);
  if (!class_re) return fail(std::move(class_re).error());
  auto method_re = LineRegex::compile(JAVA_METHOD_PATTERN);
  if (!method_re) return fail(std::move(method_re).error());
  return JavaSourceIndexer(std::move(class_re).value(), std::move(method_re).value());
}

void JavaSourceIndexer::index(std::string_view text, FileSymbols& out) const {
  NextOccurrence keywords[] = {
      {text, kClassKeywords[0]}, {text, kClassKeywords[1]}, {text, kClassKeywords[2]}};
  std::string_view whole[1];
  uint64_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    const auto* nl =
        static_cast<const char*>(std::memchr(text.data() + start, '\n', text.size() - start));
    const size_t end = nl ? static_cast<size_t>(nl - text.data()) : text.size();
    std::string_view line = text.substr(start, end - start);
    // Only the "\r" of a "\r\n" goes; a lone one stays in the line.
    if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;

    bool has_keyword = false;
    for (auto& k : keywords) has_keyword = has_keyword || k.at_or_after(start) < end;

    if (has_keyword && class_re_.search(line, whole))
      out.classes.push_back({std::string(class_name_of(whole[0])),
                             std::string(trim_unicode_white_space(line)), number});
    if (may_be_method_head(line) && method_re_.full_match(line, {})) {
      const std::string_view name = method_name_of(line);
      if (!is_control_keyword(name))
        out.methods.push_back(
            {std::string(name), std::string(trim_unicode_white_space(line)), number});
    }

    start = nl ? end + 1 : text.size();
  }
}

// The two patterns are constants, so they are compiled once for the process rather than on
// every call (about a millisecond each time); RE2 matches from any number of threads.
static const Result<JavaSourceIndexer>& shared_java_indexer() {
  static const Result<JavaSourceIndexer> indexer = JavaSourceIndexer::create();
  return indexer;
}

Status scan_java_sources(std::string_view root, const std::function<void(FileSymbols&)>& on_file) {
  const auto& indexer = shared_java_indexer();
  if (!indexer) return fail(Error(indexer.error()));

  Status status;
  std::string storage;
  FileSymbols current;
  walk_tree(root, kJavaWalk, [&](const WalkEntry& e) {
    if (select_java_file(e) == Selected::kNo) return WalkControl::kContinue;
    const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
    auto fd = e.dir_fd >= 0 ? Fd::open_at(e.dir_fd, e.name.data(), flags) : Fd::open(e.path, flags);
    if (!fd) {
      // Listed but gone before it could be looked at: as if its metadata could not be read.
      if (fd.error().os_code == ENOENT && e.is_file) return WalkControl::kContinue;
      status = fail(std::move(fd).error().message);
      return WalkControl::kStop;
    }
    // Replaced by something else since the walk saw it.
    const auto st = stat_fd(fd->get());
    if (!st || !S_ISREG(st->st_mode)) return WalkControl::kContinue;
    const auto read = read_to_end(fd->get(), storage, static_cast<size_t>(st->st_size));
    fd->reset();
    if (!read) {
      status = fail(read.error().message);
      return WalkControl::kStop;
    }
    const std::string_view text = *read;
    if (!is_valid_utf8(text)) {
      status = fail(kInvalidUtf8Stream);
      return WalkControl::kStop;
    }
    indexer->index(text, current);
    if (current.classes.empty() && current.methods.empty()) return WalkControl::kContinue;
    // Outside the root (cannot happen from the walk, but the rule is the whole path then).
    current.path = path_display(strip_path_prefix(e.path, root).value_or(e.path));
    on_file(current);
    current.classes.clear();
    current.methods.clear();
    return WalkControl::kContinue;
  });
  return status;
}

Result<RepoMap> build_java_repo_map(std::string_view root) {
  RepoMap map;
  map.root = path_display(root);
  auto status = scan_java_sources(root, [&](FileSymbols& f) { map.files.push_back(std::move(f)); });
  if (!status) return fail(std::move(status.error()));
  return map;
}

}  // namespace kivo
