// The language-server session: framing as read and written, response matching, failures,
// deadlines, and the child's end, against a scripted stand-in server.
#include "kivo/lsp_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kivo/json_reader.hpp"
#include "kivo/os_error.hpp"
#include "kivo/path_text.hpp"
#include "lsp_test_support.hpp"
#include "temp_dir.hpp"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using kivo::testing::FakeLspServer;
using kivo::testing::TempDir;

// Hands out a fixed text in pieces of `chunk` bytes, like a pipe that delivers slowly.
class StringSource final : public ByteSource {
 public:
  StringSource(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  Result<size_t> read_some(char* buf, size_t capacity) override {
    const size_t n = std::min({capacity, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A response to request 1, so the same cases can be replayed through a server: 19 bytes.
const std::string kBody = R"({"id":1,"result":7})";

struct FrameCase {
  const char* name;
  std::string input;
  std::string expect_body;  // JSON text, or empty when an error is expected
  std::string expect_error;
};

std::vector<FrameCase> frame_cases() {
  const std::string big_line(kLspMaxHeaderLine + 1, 'x');
  return {
      {"canonical", "Content-Length: 19\r\n\r\n" + kBody, kBody, ""},
      {"lower case, no blank", "content-length:19\r\n\r\n" + kBody, kBody, ""},
      {"upper case, padded", "  CONTENT-LENGTH:   19  \r\n\r\n" + kBody, kBody, ""},
      {"plus sign", "Content-Length: +19\r\n\r\n" + kBody, kBody, ""},
      {"bare newlines", "Content-Length: 19\n\n" + kBody, kBody, ""},
      {"extra Content-Type",
       "Content-Length: 19\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n" +
           kBody,
       kBody, ""},
      {"later length wins", "Content-Length: 99\r\nContent-Length: 19\r\n\r\n" + kBody, kBody, ""},
      {"later unusable length wins", "Content-Length: 19\r\nContent-Length: x\r\n\r\n" + kBody, "",
       kLspInvalidContentLength},
      {"space before colon", "Content-Length : 19\r\n\r\n" + kBody, "", kLspInvalidContentLength},
      {"minus", "Content-Length: -19\r\n\r\n" + kBody, "", kLspInvalidContentLength},
      {"trailing letters", "Content-Length: 19abc\r\n\r\n" + kBody, "", kLspInvalidContentLength},
      {"empty value", "Content-Length:\r\n\r\n" + kBody, "", kLspInvalidContentLength},
      {"two plus signs", "Content-Length: ++19\r\n\r\n" + kBody, "", kLspInvalidContentLength},
      {"beyond 64 bits", "Content-Length: 18446744073709551616\r\n\r\n" + kBody, "",
       kLspInvalidContentLength},
      {"block starts empty", "\r\nContent-Length: 19\r\n\r\n" + kBody, "",
       kLspInvalidContentLength},
      {"EOF before any header", "", "", kLspUnexpectedEof},
      {"EOF inside the header block", "Content-Length: 19\r\n", "", kLspUnexpectedEof},
      {"EOF right after the header block", "Content-Length: 19\r\n\r\n", "", kLspBodyCutShort},
      {"EOF inside the body", "Content-Length: 19\r\n\r\n{\"x\":", "", kLspBodyCutShort},
      {"header not UTF-8", "Content-Length: 19\r\nX: \xff\r\n\r\n" + kBody, "", kInvalidUtf8Stream},
      {"header line too long", big_line + "\r\n", "",
       "LSP_INTERNAL: header line longer than 65536 bytes"},
      {"length too large", "Content-Length: 268435457\r\n\r\n", "",
       "LSP_INTERNAL: content-length 268435457 exceeds the limit of 268435456 bytes"},
  };
}

TEST(LspFrameReader, HeaderRulesAndFailuresAtEveryChunking) {
  for (const auto& c : frame_cases()) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      StringSource source(c.input, chunk);
      LspFrameReader reader(source);
      auto got = reader.read_message();
      if (c.expect_error.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().display();
        EXPECT_EQ(*got, Json::parse(c.expect_body));
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().display(), c.expect_error);
        EXPECT_EQ(got.error().kind == ErrorKind::kTimeout, c.expect_error == kLspUnexpectedEof);
      }
    }
  }
}

// The stand-in's "raw" spelling of arbitrary bytes.
std::string escape_for_raw(const std::string& bytes) {
  std::string out;
  char hex[5];
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

TEST(LspSession, SameHeaderRulesAndFailuresThroughAServersPipe) {
  for (const auto& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    FakeLspServer fake("expect q\nraw " + escape_for_raw(c.input) + "\ncloseout\nhang");
    auto session = start_lsp_session(fake.dir().path(), {std::chrono::seconds(10)});
    ASSERT_TRUE(session.ok());
    auto got = (*session)->request("q", Json::object());
    if (c.expect_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, 7);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().display(), c.expect_error);
    }
  }
}

TEST(LspFrameReader, BodyThatIsNotJsonFailsWithTheReadersText) {
  const std::string body = "{\"a\":}";
  StringSource source("Content-Length: 6\r\n\r\n" + body, 1 << 20);
  LspFrameReader reader(source);
  auto got = reader.read_message();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), parse_json_document(body).error().display());
}

TEST(LspFrameReader, MessagesThatArriveTogetherAreReadOneByOne) {
  // Bodies larger than the reader's buffer, and several messages in one delivery.
  const std::string big = "{\"s\":\"" + std::string(3 * kLspReadBufferSize + 5, 'q') + "\"}";
  std::string stream;
  const std::string small = R"({"a":2})";
  for (const std::string& body : {kBody, big, small, big}) {
    stream += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  for (size_t chunk : {size_t{3}, size_t{5000}, size_t{1} << 22}) {
    SCOPED_TRACE(chunk);
    StringSource source(stream, chunk);
    LspFrameReader reader(source);
    for (const std::string& body : {kBody, big, small, big}) {
      auto got = reader.read_message();
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, Json::parse(body));
    }
    auto end = reader.read_message();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().display(), kLspUnexpectedEof);
  }
}

LspSessionOptions quick(std::chrono::milliseconds timeout = 10s) { return {timeout}; }

std::unique_ptr<LspSession> start(const TempDir& root, LspSessionOptions options = quick()) {
  auto session = start_lsp_session(root.path(), options);
  if (!session.ok()) throw std::runtime_error(session.error().display());
  return std::move(session).value();
}

// A frame as the stand-in's "raw" step spells it: escapes for the line ends.
std::string raw_frame(const std::string& body, const std::string& extra_headers = "",
                      const std::string& eol = "\\r\\n") {
  return "Content-Length: " + std::to_string(body.size()) + eol + extra_headers + eol + body;
}

struct ExchangeCase {
  const char* name;
  std::string script;       // what the stand-in does after reading request 1
  std::string expect_json;  // the request's result, or empty when an error is expected
  std::string expect_error;
};

TEST(LspSession, RequestMatchesItsResponseAndSkipsEverythingElse) {
  const std::string note = R"({"jsonrpc":"2.0","method":"window/logMessage","params":{}})";
  const std::vector<ExchangeCase> cases = {
      {"plain", R"(reply {"id":1,"jsonrpc":"2.0","result":{"ok":true}})", R"({"ok":true})", ""},
      {"no result member", R"(reply {"id":1})", "null", ""},
      {"extra Content-Type header",
       "raw " + raw_frame(R"({"id":1,"jsonrpc":"2.0","result":7})",
                          "Content-Type: application/vscode-jsonrpc; charset=utf-8\\r\\n"),
       "7", ""},
      {"bare newline headers",
       "raw " + raw_frame(R"({"id":1,"jsonrpc":"2.0","result":7})", "", "\\n"), "7", ""},
      {"notifications and server requests first",
       "reply " + note + "\n" +
           R"(reply {"id":1,"jsonrpc":"2.0","method":"workspace/configuration","params":{}})" +
           "\n" + R"(reply {"id":"x","jsonrpc":"2.0","method":"window/workDoneProgress/create"})" +
           "\n" + R"(reply {"id":1,"jsonrpc":"2.0","result":"mine"})",
       R"("mine")", ""},
      {"other ids, a string id, a fractional id, a non-object",
       R"(reply {"id":2,"result":"no"})"
       "\n"
       R"(reply {"id":"1","result":"no"})"
       "\n"
       R"(reply {"id":1.0,"result":"no"})"
       "\n"
       R"(reply {"id":-1,"result":"no"})"
       "\n"
       R"(reply [1,2])"
       "\n"
       R"(reply {"id":1,"result":"yes"})",
       R"("yes")", ""},
      {"two messages in one write",
       "raw " + raw_frame(note) + raw_frame(R"({"id":1,"jsonrpc":"2.0","result":[1]})"), "[1]", ""},
      {"error null", R"(reply {"id":1,"error":null})", "", "LSP_INTERNAL: null"},
      {"error object, keys in byte order",
       R"(reply {"id":1,"result":5,"error":{"message":"No Project.","code":1}})", "",
       R"(LSP_INTERNAL: {"code":1,"message":"No Project."})"},
      {"output ends before a header", "closeout", "", kLspUnexpectedEof},
      {"output ends after a notification", "reply " + note + "\ncloseout", "", kLspUnexpectedEof},
      {"output ends inside a body", "raw Content-Length: 40\\r\\n\\r\\n{\"id\":1\ncloseout", "",
       kLspBodyCutShort},
      {"the server exits", "exit 0", "", kLspUnexpectedEof},
      {"bad Content-Length", "raw Content-Length: 1e3\\r\\n\\r\\n{}", "", kLspInvalidContentLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLspServer fake("expect q\n" + c.script);
    auto session = start(fake.dir());
    auto got = session->request("q", Json::object());
    if (c.expect_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, Json::parse(c.expect_json));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().display(), c.expect_error);
      // The end of the output is the one time-out here; an error answer is the server's own.
      EXPECT_EQ(got.error().kind == ErrorKind::kTimeout, c.expect_error == kLspUnexpectedEof);
    }
  }
}

TEST(LspSession, WritesExactFramesWithIdsInOrder) {
  FakeLspServer fake(
      "expect initialize\n"
      R"(reply {"id":$ID,"result":{}})"
      "\n"
      "expect a\n"
      // Both answers in one write: the second stays buffered for the next request.
      "raw " +
      raw_frame(R"({"id":2,"result":"A"})") + raw_frame(R"({"id":3,"result":"B"})") +
      "\nexpect c\n"
      R"(reply {"id":$ID,"result":"C"})");
  TempDir root;
  auto session = start(root);
  ASSERT_TRUE(session->request("initialize", Json::object()).ok());
  ASSERT_TRUE(session->notify("initialized", Json::object()).ok());
  auto a = session->request("a", Json{{"z", 1}, {"b", "é/\u0001"}});
  auto b = session->request("b", Json::object());
  ASSERT_TRUE(a.ok()) << a.error().display();
  ASSERT_TRUE(b.ok()) << b.error().display();
  EXPECT_EQ(*a, "A");
  EXPECT_EQ(*b, "B");
  // Answered only once the stand-in has read (and logged) everything before it.
  auto c = session->request("c", Json::object());
  ASSERT_TRUE(c.ok()) << c.error().display();
  session.reset();
  const std::vector<std::string> expected = {
      "start " + root.path() + " --stdio",
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})",
      R"({"jsonrpc":"2.0","method":"initialized","params":{}})",
      "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"a\",\"params\":{\"b\":\"é/\\u0001\",\"z\":1}}",
      R"({"id":3,"jsonrpc":"2.0","method":"b","params":{}})",
      R"({"id":4,"jsonrpc":"2.0","method":"c","params":{}})",
  };
  EXPECT_EQ(fake.log(), expected);
  EXPECT_EQ(lsp_frame_header(12), "Content-Length: 12\r\n\r\n");
}

TEST(LspSession, SpawnFailuresAreUnavailable) {
  TempDir empty_bin;
  ::setenv("PATH", empty_bin.path().c_str(), 1);
  TempDir root;
  auto missing_program = start_lsp_session(root.path());
  ASSERT_FALSE(missing_program.ok());
  EXPECT_EQ(missing_program.error().display(),
            "LSP_UNAVAILABLE: failed to spawn typescript-language-server (install with npm i -g "
            "typescript-language-server typescript): No such file or directory (os error 2)");
  EXPECT_EQ(missing_program.error().kind, ErrorKind::kUnavailable);

  FakeLspServer fake("");
  auto missing_root = start_lsp_session(root.sub("nowhere"));
  ASSERT_FALSE(missing_root.ok());
  EXPECT_EQ(missing_root.error().display(),
            std::string(kLspSpawnFailedPrefix) + "No such file or directory (os error 2)");
  EXPECT_EQ(missing_root.error().kind, ErrorKind::kUnavailable);
  EXPECT_EQ(fake.starts(), 0u);
  EXPECT_TRUE(kivo::testing::child_processes().empty());
}

// An executable file that records that it ran.
std::string write_marker_program(const TempDir& dir, const std::string& rel,
                                 const std::string& marker) {
  const std::string path = dir.write(rel, "#!/bin/sh\necho ran > '" + marker + "'\nexit 1\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(FindLspProgram, OnlyAbsoluteEntriesHoldingAnExecutableFile) {
  TempDir dir;
  const std::string good = write_marker_program(dir, "good/typescript-language-server", "x");
  write_marker_program(dir, "rel/typescript-language-server", "x");
  dir.write("plain/typescript-language-server", "not executable\n");
  dir.mkdir("folder/typescript-language-server");
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  struct Case {
    std::string path;
    std::string found;  // empty: an error is expected
    int error;
  };
  const std::vector<Case> cases = {
      {"", "", ENOENT},
      {":rel:./rel:../" + std::string(path_file_name(dir.path()).value()) + "/rel", "", ENOENT},
      {dir.sub("folder") + ":" + dir.sub("nowhere") + "::" + dir.sub("good"), good, 0},
      {dir.sub("good") + "/:" + dir.sub("rel"), good, 0},
      // As an exec search reports a file it may not run.
      {dir.sub("plain"), "", EACCES},
      {dir.sub("plain") + ":" + dir.sub("good"), good, 0},
  };
  for (const auto& c : cases) {
    auto found = find_lsp_program(c.path);
    if (c.found.empty()) {
      ASSERT_FALSE(found.ok()) << c.path << " gave " << *found;
      EXPECT_EQ(found.error(), c.error) << c.path;
    } else {
      ASSERT_TRUE(found.ok()) << c.path;
      EXPECT_EQ(*found, c.found) << c.path;
    }
  }
}

TEST(TsserverBeside, TheTypeScriptInTheProgramsOwnNodeModules) {
  TempDir dir;
  const std::string canonical_dir = [&] {
    char* r = ::realpath(dir.path().c_str(), nullptr);
    std::string out = r;
    ::free(r);
    return out;
  }();
  // As npm installs it: .bin holds a link into the server's package.
  const std::string cli = dir.write("inst/node_modules/typescript-language-server/lib/cli.mjs", "");
  dir.mkdir("inst/node_modules/.bin");
  std::filesystem::create_symlink("../typescript-language-server/lib/cli.mjs",
                                  dir.sub("inst/node_modules/.bin/typescript-language-server"));
  const std::string via_bin = dir.sub("inst/node_modules/.bin/typescript-language-server");
  EXPECT_EQ(tsserver_beside(via_bin), "");
  dir.write("inst/node_modules/typescript/lib/tsserver.js", "");
  const std::string tsserver = canonical_dir + "/inst/node_modules/typescript/lib/tsserver.js";
  EXPECT_EQ(tsserver_beside(via_bin), tsserver);
  EXPECT_EQ(tsserver_beside(cli), tsserver);
  // A link into the folder from elsewhere still finds the folder the program really is in.
  std::filesystem::create_symlink(via_bin, dir.sub("elsewhere"));
  EXPECT_EQ(tsserver_beside(dir.sub("elsewhere")), tsserver);
  // The nearest node_modules is the program's own.
  const std::string nested =
      dir.write("inst/node_modules/x/node_modules/typescript-language-server/cli.mjs", "");
  EXPECT_EQ(tsserver_beside(nested), "");
  // Not installed in a node_modules folder, or missing: none.
  EXPECT_EQ(tsserver_beside(dir.write("bin/typescript-language-server", "")), "");
  EXPECT_EQ(tsserver_beside(dir.sub("missing")), "");
  // The pinned install the tests use.
  const std::string pinned = std::string(KIVO_LSP_BIN_DIR) + "/typescript-language-server";
  char* real = ::realpath(
      (std::string(KIVO_LSP_BIN_DIR) + "/../typescript/lib/tsserver.js").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(tsserver_beside(pinned), real);
  ::free(real);
}

TEST(LspSession, RelativeAndEmptyPathEntriesAreNeverRun) {
  FakeLspServer fake(
      "expect q\n"
      R"(reply {"id":$ID,"result":1})");
  TempDir root;
  write_marker_program(root, "node_modules/.bin/typescript-language-server", root.sub("bin.ran"));
  write_marker_program(root, "typescript-language-server", root.sub("cwd.ran"));
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (":node_modules/.bin:.:" + path).c_str(), 1);
  {
    auto session = start(root);
    EXPECT_TRUE(session->request("q", Json::object()).ok());
    EXPECT_EQ(session->tsserver_path(), "");  // the stand-in came with no TypeScript
  }
  EXPECT_EQ(fake.starts(), 1u);
  EXPECT_FALSE(std::filesystem::exists(root.sub("bin.ran")));
  EXPECT_FALSE(std::filesystem::exists(root.sub("cwd.ran")));
}

TEST(LspSession, RelativeRootIsTheChildsWorkingDirectory) {
  FakeLspServer fake(
      "expect q\n"
      R"(reply {"id":$ID,"result":1})");
  TempDir root;
  root.mkdir("proj");
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  {
    auto session = start_lsp_session("proj", quick());
    ASSERT_TRUE(session.ok()) << session.error().display();
    ASSERT_TRUE((*session)->request("q", Json::object()).ok());
  }
  const auto log = fake.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "start " + root.path() + "/proj --stdio");
}

TEST(LspSession, ChatteringServerTimesOutAtTheDeadline) {
  FakeLspServer fake("expect q\nchatter 20");
  auto session = start(fake.dir(), quick(700ms));
  const auto begun = std::chrono::steady_clock::now();
  auto got = session->request("q", Json::object());
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "LSP_TIMEOUT: no response from language server within 700 ms");
  EXPECT_EQ(got.error().kind, ErrorKind::kTimeout);
  EXPECT_GE(took, 690ms);
  EXPECT_LT(took, 5s);
}

TEST(LspSession, DefaultDeadlineComesFromTheEnvironment) {
  ::setenv("KIVO_LSP_TIMEOUT_MS", "400", 1);
  FakeLspServer fake("expect q\nhang");
  auto session = start_lsp_session(fake.dir().path());
  ASSERT_TRUE(session.ok());
  const auto begun = std::chrono::steady_clock::now();
  auto got = (*session)->request("q", Json::object());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "LSP_TIMEOUT: no response from language server within 400 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

TEST(LspSession, ServerThatStopsReadingTimesOutTheWrite) {
  FakeLspServer fake("hang");
  auto session = start(fake.dir(), quick(500ms));
  // Far more than a pipe holds, so the write has to wait for a reader that never comes.
  auto got = session->request("q", Json{{"text", std::string(4 << 20, 'a')}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "LSP_TIMEOUT: language server took no input for 500 ms");
  EXPECT_EQ(got.error().kind, ErrorKind::kTimeout);
}

TEST(LspSession, OutputSentWhileWeWriteDoesNotDeadlock) {
  // The stand-in writes far more than a pipe holds before it reads anything; we write far
  // more than a pipe holds before we read anything.
  FakeLspServer fake(
      "flood 20000\n"
      "expect q\n"
      R"(reply {"id":$ID,"result":"through"})");
  auto session = start(fake.dir());
  auto got = session->request("q", Json{{"text", std::string(1 << 20, 'a')}});
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(*got, "through");
}

TEST(LspSession, WritingToAServerThatClosedItsInputIsBrokenPipe) {
  FakeLspServer fake(
      "expect q\n"
      "closein\n"
      R"(reply {"id":$ID,"result":1})"
      "\nhang");
  auto session = start(fake.dir());
  ASSERT_TRUE(session->request("q", Json::object()).ok());
  auto got = session->request("r", Json::object());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "Broken pipe (os error 32)");
  auto note = session->notify("n", Json::object());
  ASSERT_FALSE(note.ok());
  EXPECT_EQ(note.error().display(), "Broken pipe (os error 32)");
}

bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(LspSession, EveryEndKillsAndReapsTheChild) {
  FakeLspServer fake("");
  std::vector<pid_t> pids;
  const std::vector<std::string> scripts = {"hang", "exit 3", "closeout\nhang",
                                            "expect q\nchatter 5",
                                            R"(expect q)"
                                            "\n"
                                            R"(reply {"id":$ID,"result":1})"};
  for (int round = 0; round < 4; ++round) {
    for (const auto& script : scripts) {
      fake.set_script(script);
      auto session = start(fake.dir(), quick(200ms));
      pids.push_back(session->child_pid());
      (void)session->request("q", Json::object());
    }
    // An exception unwinding through the owner ends the child too.
    fake.set_script("hang");
    try {
      auto session = start(fake.dir());
      pids.push_back(session->child_pid());
      throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
  }
  for (pid_t pid : pids) EXPECT_TRUE(reaped(pid)) << pid;
  EXPECT_TRUE(kivo::testing::child_processes().empty());
}

// Gone, or a zombie left to whoever reaps orphans.
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(LspSession, TheServersOwnChildrenEndWithIt) {
  FakeLspServer fake(
      "fork\nexpect q\n"
      R"(reply {"id":$ID,"result":1})"
      "\nhang");
  {
    auto session = start(fake.dir());
    ASSERT_TRUE(session->request("q", Json::object()).ok());
  }
  int grandchild = 0;
  for (const auto& line : fake.log()) {
    if (line.rfind("child ", 0) == 0) grandchild = std::stoi(line.substr(6));
  }
  ASSERT_GT(grandchild, 0);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!ended(grandchild) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended(grandchild));
}

}  // namespace
}  // namespace kivo
