// Component-wise path handling on path texts; see the header for why not std::filesystem.
#include "kivo/path_text.hpp"

#include "kivo/text.hpp"

namespace kivo {
namespace {

// Splits into components that point into path, so callers can recover offsets.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  const size_t n = path.size();
  // A leading run of slashes becomes one "/" component, so "//a" splits into "/" and "a" and an
  // absolute path never equals a relative one.
  if (n > 0 && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    while (i < n && path[i] == '/') ++i;
  } else if (n > 0 && path[0] == '.' && (n == 1 || path[1] == '/')) {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  while (i < n) {
    while (i < n && path[i] == '/') ++i;
    size_t j = i;
    while (j < n && path[j] != '/') ++j;
    if (j > i) {
      std::string_view c = path.substr(i, j - i);
      // A "." survives only as the first component, while ".." is kept and not resolved:
      // "./a/./../b" gives ".", "a", "..", "b".
      if (c != ".") out.push_back(c);
    }
    i = j;
  }
  return out;
}

bool is_normal(std::string_view c) { return c != "/" && c != "." && c != ".."; }

}  // namespace

std::string path_display(std::string_view path) { return utf8_lossy(path); }

std::vector<std::string_view> path_components(std::string_view path) {
  return split_components(path);
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  auto comps = split_components(path);
  // Trailing slashes and dots are already gone, so "a/b/." yields "b"; "/", "." and "a/.." have no
  // file name.
  if (comps.empty() || !is_normal(comps.back())) return std::nullopt;
  return comps.back();
}

std::optional<std::string_view> file_name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A name whose only dot comes first has no extension, but "a." has an empty one, which differs
  // from none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  std::string out(dir);
  // An empty dir adds no slash, or a relative name would turn absolute.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string_view> strip_path_prefix(std::string_view path, std::string_view root) {
  auto pc = split_components(path);
  auto rc = split_components(root);
  // Whole components are compared, so "/ab" is not under "/a".
  if (rc.size() > pc.size()) return std::nullopt;
  for (size_t k = 0; k < rc.size(); ++k)
    if (pc[k] != rc[k]) return std::nullopt;
  if (rc.size() == pc.size()) return std::string_view();
  // The rest is the path's own text from its first unmatched component on.
  const size_t start = static_cast<size_t>(pc[rc.size()].data() - path.data());
  std::string_view rest = path.substr(start);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Splitting skipped these tails but the raw text still has them: with root "/r", "/r/a/./"
  // leaves "a/./", then "a/.", then "a".
  while (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.") {
    rest.remove_suffix(2);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  }
  return rest;
}

std::optional<std::string_view> path_parent(std::string_view path) {
  auto comps = split_components(path);
  if (comps.empty() || comps.back() == "/") return std::nullopt;
  // A lone relative component has an empty parent, not a missing one; join_path turns that back
  // into a bare name.
  if (comps.size() == 1) return std::string_view();
  const auto& prev = comps[comps.size() - 2];
  // The components are views into path, so the pointer difference is an offset; "a//b/" ends at 1
  // and gives "a".
  const size_t end = static_cast<size_t>(prev.data() - path.data()) + prev.size();
  return path.substr(0, end);
}

}  // namespace kivo
