// The Java source index and repository map. It is a line index, not a parser: each line is
// tried against the two patterns, after a cheap test that proves when a pattern cannot match,
// so long and hostile lines cost a scan and not a regex run.
#include "kivo/repo_map.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kivo/os_error.hpp"
#include "kivo/path_text.hpp"
#include "kivo/text.hpp"
#include "kivo/walker.hpp"

namespace kivo {
namespace {

constexpr std::string_view kJavaExtension = "java";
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
      const void* hit = ::memmem(text_.data() + pos, text_.size() - pos, word_.data(), word_.size());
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

// The method pattern ends in "(...)" then "{" and white space only, so its line must hold a
// "(" and end, once trimmed, in "{".
bool may_be_method_head(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.back() == '{' &&
         std::memchr(trimmed.data(), '(', trimmed.size()) != nullptr;
}

// Reads an open file whole into storage (which only grows, across files); returns 0 or errno.
int read_whole(int fd, size_t size_hint, std::string& storage, size_t& length) {
  if (storage.size() < size_hint + 1) storage.resize(size_hint + 1);
  size_t filled = 0;
  for (;;) {
    if (filled == storage.size()) storage.resize(storage.size() * 2);
    const ssize_t n = ::read(fd, storage.data() + filled, storage.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  length = filled;
  return 0;
}

std::string_view file_name_of(const WalkEntry& e) {
  if (e.depth > 0) return e.name;
  return path_file_name(e.path).value_or(std::string_view());
}

enum class Selected { No, Yes };

// Regular file through links: the walker's own type when the entry is no link (or is the
// already followed root), else the metadata read through the link.
Selected select_java_file(const WalkEntry& e) {
  if (e.is_error || e.is_dir) return Selected::No;
  const auto ext = file_name_extension(file_name_of(e));
  if (!ext || *ext != kJavaExtension) return Selected::No;
  if (e.is_file) return Selected::Yes;
  if (!e.is_symlink || e.depth == 0) return Selected::No;
  struct stat st;
  const int rc = e.dir_fd >= 0 ? ::fstatat(e.dir_fd, e.name.data(), &st, 0)
                               : ::stat(e.path.c_str(), &st);
  return rc == 0 && S_ISREG(st.st_mode) ? Selected::Yes : Selected::No;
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
  NextOccurrence keywords[] = {{text, kClassKeywords[0]},
                               {text, kClassKeywords[1]},
                               {text, kClassKeywords[2]}};
  std::string_view class_groups[3];
  std::string_view method_groups[5];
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
    const std::string_view trimmed = trim_unicode_white_space(line);

    if (has_keyword && class_re_.search(line, class_groups))
      out.classes.push_back({std::string(class_groups[2]), std::string(trimmed), number});
    if (may_be_method_head(trimmed) && method_re_.full_match(line, method_groups) &&
        !is_control_keyword(method_groups[4]))
      out.methods.push_back({std::string(method_groups[4]), std::string(trimmed), number});

    start = nl ? end + 1 : text.size();
  }
}

Status scan_java_sources(std::string_view root,
                         const std::function<void(FileSymbols&)>& on_file) {
  auto indexer = JavaSourceIndexer::create();
  if (!indexer) return fail(std::move(indexer).error());

  Status status;
  std::string storage;
  FileSymbols current;
  walk_tree(root, [&](const WalkEntry& e) {
    if (select_java_file(e) == Selected::No) return WalkControl::Continue;
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int fd = e.dir_fd >= 0 ? ::openat(e.dir_fd, e.name.data(), flags)
                                 : ::open(e.path.c_str(), flags);
    if (fd < 0) {
      // Listed but gone before it could be looked at: as if its metadata could not be read.
      if (errno == ENOENT && e.is_file) return WalkControl::Continue;
      status = fail(os_error_text(errno));
      return WalkControl::Stop;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);  // replaced by something else since the walk saw it
      return WalkControl::Continue;
    }
    size_t length = 0;
    const int err = read_whole(fd, static_cast<size_t>(st.st_size), storage, length);
    ::close(fd);
    if (err != 0) {
      status = fail(os_error_text(err));
      return WalkControl::Stop;
    }
    const std::string_view text(storage.data(), length);
    if (!is_valid_utf8(text)) {
      status = fail(kInvalidUtf8Stream);
      return WalkControl::Stop;
    }
    indexer->index(text, current);
    if (current.classes.empty() && current.methods.empty()) return WalkControl::Continue;
    // Outside the root (cannot happen from the walk, but the rule is the whole path then).
    current.path = path_display(strip_path_prefix(e.path, root).value_or(e.path));
    on_file(current);
    current.classes.clear();
    current.methods.clear();
    return WalkControl::Continue;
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
