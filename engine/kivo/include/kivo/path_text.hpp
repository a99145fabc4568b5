// Path texts as the walks and results use them. "/" is the separator. Components follow the
// usual rules: repeated and trailing separators add no empty component, and "." after the
// first component is no component at all ("/x/proj/" ends in "proj"; "./src/A.java" has the
// components ".", "src", "A.java"). std::filesystem::path does not behave so, hence this.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// No system call can take a path with a NUL byte in it: it would silently name a shorter one.
inline constexpr std::string_view kNulInPathText = "path contains a NUL byte";
inline bool has_nul_byte(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// Display form of a path: its bytes, with invalid UTF-8 replaced by U+FFFD.
std::string path_display(std::string_view path);

// Components: "/" for an absolute path's root, "." only as the first component, ".." and
// normal names as they stand.
std::vector<std::string_view> path_components(std::string_view path);

// The last component when it is a normal name (not "/", "." or ".."); none otherwise.
std::optional<std::string_view> path_file_name(std::string_view path);

// The part after the last "." of a file name; none when the name has no ".", or its only
// leading "." is its first character, or it is "..".
std::optional<std::string_view> file_name_extension(std::string_view name);

// dir joined with name: a "/" between them unless dir is empty or already ends with "/".
// An absolute name replaces dir.
std::string join_path(std::string_view dir, std::string_view name);

// path with the leading components of root removed, compared component by component;
// none when root is not a leading part of path. Leading separators of the rest are dropped;
// the rest is otherwise the path's own text. Equal paths give "".
std::optional<std::string_view> strip_path_prefix(std::string_view path, std::string_view root);

// The path without its last component (the parent); "" for a single relative component.
std::optional<std::string_view> path_parent(std::string_view path);

}  // namespace kivo
