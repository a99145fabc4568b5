// Source files by name.
#include "kivo/source_files.hpp"

#include "kivo/path_text.hpp"
#include "kivo/text.hpp"

namespace kivo {
namespace {

constexpr std::string_view kJavaExtension = "java";

struct ScriptKind {
  std::string_view extension;
  std::string_view language_id;
};
constexpr ScriptKind kScriptKinds[] = {{"ts", "typescript"},
                                       {"tsx", "typescriptreact"},
                                       {"js", "javascript"},
                                       {"jsx", "javascriptreact"}};

}  // namespace

bool is_java_file_name(std::string_view file_name, LetterCase letter_case) {
  const auto extension = file_name_extension(file_name);
  if (!extension || extension->size() != kJavaExtension.size()) return false;
  if (letter_case == LetterCase::kExact) return *extension == kJavaExtension;
  return equals_ascii_folded(*extension, kJavaExtension);
}

bool has_script_extension(std::string_view file_name) {
  return !script_language_id(file_name).empty();
}

std::string_view script_language_id(std::string_view file_name) {
  const auto extension = file_name_extension(file_name);
  if (!extension) return {};
  for (const auto& kind : kScriptKinds) {
    if (*extension == kind.extension) return kind.language_id;
  }
  return {};
}

}  // namespace kivo
