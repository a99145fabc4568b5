// The Java source index: class and method definitions found line by line with two patterns,
// and the repository map built from every Java source under a root.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "kivo/line_regex.hpp"
#include "kivo/records.hpp"
#include "kivo/result.hpp"

namespace kivo {

// Group 1 the keyword, group 2 the type's name; not anchored.
inline constexpr std::string_view JAVA_CLASS_PATTERN =
    R"(\b(class|interface|enum)\s+([A-Za-z_][A-Za-z0-9_]*))";
// Group 1 access modifier, 2 "static ", 3 the words before the name, 4 the name, 5 the
// parameters. Must cover the whole line: head, parameters and opening brace on one line.
inline constexpr std::string_view JAVA_METHOD_PATTERN =
    R"(^\s*(public|protected|private)?\s*(static\s+)?([A-Za-z0-9_<>\[\], ?]+)\s+([A-Za-z_][A-Za-z0-9_]*)\s*\(([^)]*)\)\s*\{\s*$)";

// Names a method pattern may capture that are statements, not definitions.
inline constexpr std::array<std::string_view, 5> CONTROL_KEYWORDS = {"if", "for", "while", "catch",
                                                                     "switch"};
bool is_control_keyword(std::string_view name);

// The two compiled patterns and the per-line rules, for one call's worth of files.
class JavaSourceIndexer {
 public:
  // Fails with the engine's text should a pattern not compile.
  static Result<JavaSourceIndexer> create();

  // Appends the definitions of text (valid UTF-8, one whole file) to out's classes and
  // methods, in line order.
  void index(std::string_view text, FileSymbols& out) const;

 private:
  JavaSourceIndexer(LineRegex class_re, LineRegex method_re);
  LineRegex class_re_;
  LineRegex method_re_;
};

// Walks root and hands every Java source that gave a definition to on_file, in walk order.
// Stops at the first file that cannot be read or is not valid UTF-8 and returns its error.
Status scan_java_sources(std::string_view root, const std::function<void(FileSymbols&)>& on_file);

// The whole map: root as given (display form), "java", the files in walk order.
Result<RepoMap> build_java_repo_map(std::string_view root);

}  // namespace kivo
