// A stand-in for the language server, driven by a script so tests can make it misbehave
// byte by byte. Installed on PATH under the real program's name by the tests.
//
// KIVO_FAKE_LSP_SCRIPT names a file of steps, one per line:
//   expect METHOD   read messages until one with this "method"; its "id" becomes $ID
//   reply JSON      write JSON ($ID replaced) framed with its exact Content-Length
//   raw TEXT        write TEXT as it stands after \r \n \t \\ \xHH escapes
//   sleep MS        pause
//   chatter MS      write a notification every MS ms, for ever
//   flood N         write N notifications at once, without reading
//   fork            start a child of its own that waits for ever; logs "child <pid>"
//   closein         close standard input
//   closeout        close standard output
//   exit N          end with status N
//   hang            wait to be killed
// After the last step it reads its input until the end. KIVO_FAKE_LSP_LOG, when set, names a
// file that gets "start <cwd> <args>" and then every message body read, one per line; a
// header block other than exactly "Content-Length: N\r\n\r\n" is logged as "BAD FRAME".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace {

int log_fd = -1;

void log_line(const std::string& text) {
  if (log_fd < 0) return;
  std::string line = text + "\n";
  (void)!::write(log_fd, line.data(), line.size());
}

void write_all(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<size_t>(n);
  }
}

// Input is read byte by byte: slow, but it never takes bytes of the next message.
bool read_byte(char& c) { return ::read(0, &c, 1) == 1; }

bool read_message(std::string& body) {
  size_t length = 0;
  std::string line;
  std::string header;
  for (;;) {
    line.clear();
    char c = 0;
    while (read_byte(c)) {
      if (c == '\n') break;
      line.push_back(c);
    }
    if (line.empty() && c != '\n') return false;
    header += line + "\n";
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
  }
  body.resize(length);
  for (size_t i = 0; i < length; ++i) {
    if (!read_byte(body[i])) return false;
  }
  if (header != "Content-Length: " + std::to_string(length) + "\r\n\r\n") log_line("BAD FRAME");
  log_line(body);
  return true;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char e = text[++i];
    if (e == 'r')
      out.push_back('\r');
    else if (e == 'n')
      out.push_back('\n');
    else if (e == 't')
      out.push_back('\t');
    else if (e == 'x' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else
      out.push_back(e);
  }
  return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv("KIVO_FAKE_LSP_LOG")) {
    log_fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    char cwd[4096] = {};
    std::string start = std::string("start ") + (::getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
    log_line(start);
  }
  const char* script = std::getenv("KIVO_FAKE_LSP_SCRIPT");
  std::ifstream in(script ? script : "");
  std::string step;
  std::string id = "null";
  while (std::getline(in, step)) {
    const size_t space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : step.substr(space + 1);
    if (verb == "expect") {
      std::string body;
      for (;;) {
        if (!read_message(body)) return 4;
        auto message = nlohmann::json::parse(body, nullptr, false);
        if (message.is_object() && message.value("method", "") == arg) {
          id = message.contains("id") ? message["id"].dump() : "null";
          break;
        }
      }
    } else if (verb == "reply") {
      const std::string body = replace_all(arg, "$ID", id);
      write_all("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    } else if (verb == "raw") {
      write_all(replace_all(unescape(arg), "$ID", id));
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (verb == "chatter") {
      const std::string body = R"({"jsonrpc":"2.0","method":"window/logMessage","params":{}})";
      for (;;) {
        write_all("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
      }
    } else if (verb == "flood") {
      const std::string body = R"({"jsonrpc":"2.0","method":"window/logMessage","params":{}})";
      const std::string frame =
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      std::string all;
      for (int i = std::stoi(arg); i > 0; --i) all += frame;
      write_all(all);
    } else if (verb == "fork") {
      const pid_t child = ::fork();
      if (child == 0) {
        for (;;) ::pause();
      }
      log_line("child " + std::to_string(child));
    } else if (verb == "closein") {
      ::close(0);
    } else if (verb == "closeout") {
      ::close(1);
    } else if (verb == "exit") {
      return std::stoi(arg);
    } else if (verb == "hang") {
      for (;;) ::pause();
    }
  }
  std::string body;
  while (read_message(body)) {
  }
  return 0;
}
