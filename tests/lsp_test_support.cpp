#include "lsp_test_support.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivo::testing {

FakeLspServer::FakeLspServer(std::string_view script) {
  const std::string bin = dir_.mkdir("bin");
  std::filesystem::create_symlink(KIVO_FAKE_LSP_BINARY, bin + "/typescript-language-server");
  prepend_path(bin);
  script_path_ = dir_.sub("script.txt");
  log_path_ = dir_.sub("log.txt");
  set_script(script);
  ::setenv("KIVO_FAKE_LSP_SCRIPT", script_path_.c_str(), 1);
  ::setenv("KIVO_FAKE_LSP_LOG", log_path_.c_str(), 1);
}

void FakeLspServer::set_script(std::string_view script) const { dir_.write("script.txt", script); }

std::vector<std::string> FakeLspServer::log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log_path_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t FakeLspServer::starts() const {
  size_t n = 0;
  // The match is tried at position 0 only, so a message body with "start " further in adds 0.
  for (const auto& line : log()) n += line.rfind("start ", 0) == 0;
  return n;
}

std::string fake_lsp_binary() { return KIVO_FAKE_LSP_BINARY; }

void prepend_path(const std::string& dir) {
  const char* old = std::getenv("PATH");
  // No colon is added to an unset or empty PATH, since an empty entry would mean the current
  // directory.
  const std::string value = dir + (old && *old ? ":" + std::string(old) : "");
  ::setenv("PATH", value.c_str(), 1);
}

std::vector<int> child_processes() {
  std::vector<int> pids;
  const std::string tasks = "/proc/self/task";
  // Linux lists children under the thread that created them, so each thread's list is read.
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "children");
    for (int pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

std::string one_caller_script(const std::string& root) {
  const std::string uri = "file://" + root + "/a.ts";
  return "expect initialize\n"
         R"(reply {"id":$ID,"result":{}})"
         "\n"
         "expect workspace/symbol\n"
         R"(reply {"id":$ID,"result":[{"name":"load","location":{"uri":")" +
         uri +
         R"(","range":{"start":{"line":0,"character":16}}}}]})"
         "\n"
         "expect textDocument/references\n"
         R"(reply {"id":$ID,"result":[{"uri":")" +
         uri + R"(","range":{"start":{"line":1}}}]})";
}

}  // namespace kivo::testing
