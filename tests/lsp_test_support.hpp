// Puts the scripted stand-in language server first on PATH under the real program's name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

namespace kivo::testing {

class FakeLspServer {
 public:
  // script: the steps the stand-in follows (see tests/fake_lsp_server.cpp).
  explicit FakeLspServer(std::string_view script);
  void set_script(std::string_view script) const;
  // The log lines so far: "start <cwd> <args>" per start, then each message body read.
  std::vector<std::string> log() const;
  // How many times the program was started.
  size_t starts() const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string script_path_;
  std::string log_path_;
};

// The stand-in's executable.
std::string fake_lsp_binary();

// Prepends dir to PATH for the rest of the test process.
void prepend_path(const std::string& dir);

// A stand-in script for a project whose a.ts declares load() on line 0 and calls it on line 1:
// initialize, then one workspace symbol "load", then one reference on line 1.
std::string one_caller_script(const std::string& root);

// Pids of this process's children that still exist (zombies included).
std::vector<int> child_processes();

}  // namespace kivo::testing
