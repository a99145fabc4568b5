// One typescript-language-server child and the Content-Length framed JSON-RPC spoken with it.
// A session serves one call-graph question and is never reused: destroying it kills the child
// and waits for it, on every path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kivo/json.hpp"
#include "kivo/result.hpp"

namespace kivo {

inline constexpr const char* kLspProgram = "typescript-language-server";
inline constexpr const char* kLspSpawnFailedPrefix =
    "LSP_UNAVAILABLE: failed to spawn typescript-language-server (install with npm i -g "
    "typescript-language-server typescript): ";
inline constexpr const char* kLspUnexpectedEof = "LSP_TIMEOUT: unexpected EOF from language server";
inline constexpr const char* kLspInvalidContentLength = "LSP_INTERNAL: invalid content-length";
inline constexpr const char* kLspBodyCutShort = "failed to fill whole buffer";
inline constexpr const char* kLspWriteZero = "failed to write whole buffer";

// The reader's buffer, as the wire rules assume: bytes that arrive with one message stay
// buffered for the next.
inline constexpr size_t kLspReadBufferSize = 8192;
// A peer can announce any Content-Length before sending a byte; refuse to size a buffer
// beyond this.
inline constexpr uint64_t kLspMaxContentLength = 256ull << 20;
// A header line is a few dozen bytes; one without an end would otherwise grow for ever.
inline constexpr size_t kLspMaxHeaderLine = 64u << 10;
// Without a deadline a server that never answers would hold a worker thread for ever.
inline constexpr std::chrono::milliseconds kLspDefaultTimeout{30000};

// Where the frame reader takes its bytes from: the child's output in a session, a string in
// tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `capacity` bytes into `buf`; 0 when the output has ended.
  virtual Result<size_t> read_some(char* buf, size_t capacity) = 0;
};

// Reads framed messages: header lines up to an empty one, then exactly Content-Length bytes.
class LspFrameReader {
 public:
  explicit LspFrameReader(ByteSource& source);
  // The body of the next message, parsed as one JSON document.
  Result<Json> read_message();

 private:
  Result<bool> read_header_line(std::string& line);  // false: the output had ended
  Result<size_t> fill();
  Status read_body(std::string& body, size_t length);

  ByteSource& source_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The frame as written: "Content-Length: N\r\n\r\n" and the compact body.
std::string lsp_frame_header(size_t body_length);

// KIVO_LSP_TIMEOUT_MS when it holds a positive number (read once per process), else 30 s.
std::chrono::milliseconds lsp_default_timeout();

struct LspSessionOptions {
  // From the start of a request's write to its response; messages that arrive in between do
  // not extend it. A notification's write has the same bound.
  std::chrono::milliseconds timeout = lsp_default_timeout();
};

class LspSession {
 public:
  virtual ~LspSession() = default;  // kills the child and reaps it
  // Frames and writes one message.
  virtual Status write_message(const Json& message) = 0;
  // {"jsonrpc","method","params"}; reads nothing.
  virtual Status notify(std::string_view method, Json params) = 0;
  // Writes {"id","jsonrpc","method","params"} and returns the matching response's "result"
  // (null when absent); other messages that arrive meanwhile are skipped.
  virtual Result<Json> request(std::string_view method, Json params) = 0;
  virtual pid_t child_pid() const = 0;
  // The tsserver.js installed beside the started program; empty when there is none.
  virtual const std::string& tsserver_path() const = 0;
};

// Starts "typescript-language-server --stdio" found through the absolute PATH entries, in
// `root` as given.
Result<std::unique_ptr<LspSession>> start_lsp_session(std::string_view root,
                                                      LspSessionOptions options = {});

// The program's absolute path: the first absolute entry of the PATH value `search_path` that
// holds an executable regular file of that name. Empty and relative entries are passed over:
// the child runs inside the project, where they would name the project's own files. Without
// a hit, the OS error an exec search gives (EACCES when only unexecutable files were found,
// else ENOENT).
Result<std::string, int> find_lsp_program(std::string_view search_path);

// The TypeScript that came with the program: `typescript/lib/tsserver.js` in the node_modules
// folder that holds the program's real path. Empty when there is none; the server would then
// pick one on its own, and it prefers a copy inside the project.
std::string tsserver_beside(std::string_view program);

// The error for a server that cannot be started, from the OS error code.
Error lsp_spawn_error(int os_error);

}  // namespace kivo
