// Which files are sources, by their names alone: Java sources and TypeScript or JavaScript
// scripts. Whether a link or a non-regular file counts is each caller's own rule.
#pragma once

#include <string_view>

namespace kivo {

enum class LetterCase { kExact, kAny };

// Extension (the text after the last "." that does not start the name) "java", in exactly
// that case or in any.
bool is_java_file_name(std::string_view file_name, LetterCase letter_case);

// Script file: extension exactly ts, js, tsx or jsx (case-sensitive).
bool has_script_extension(std::string_view file_name);
// The languageId a script file is opened with: typescript, typescriptreact, javascript or
// javascriptreact; empty for other names.
std::string_view script_language_id(std::string_view file_name);

}  // namespace kivo
