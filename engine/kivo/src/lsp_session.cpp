// The language-server child and the Content-Length framing spoken over its pipes.
#include "kivo/lsp_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "kivo/fd.hpp"
#include "kivo/json_reader.hpp"
#include "kivo/os_error.hpp"
#include "kivo/path_text.hpp"
#include "kivo/text.hpp"

extern char** environ;

namespace kivo {

// ---------------------------------------------------------------------------------------------
// Framing

namespace {

constexpr std::string_view kContentLengthKey = "content-length:";

// The number after "content-length:": one leading "+" allowed; anything unusable gives 0,
// which the caller refuses.
uint64_t parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::string header_line_too_long() {
  return "LSP_INTERNAL: header line longer than " + std::to_string(kLspMaxHeaderLine) + " bytes";
}

std::string content_length_too_large(uint64_t length) {
  return "LSP_INTERNAL: content-length " + std::to_string(length) + " exceeds the limit of " +
         std::to_string(kLspMaxContentLength) + " bytes";
}

}  // namespace

std::string lsp_frame_header(size_t body_length) {
  return "Content-Length: " + std::to_string(body_length) + "\r\n\r\n";
}

LspFrameReader::LspFrameReader(ByteSource& source)
    : source_(source), buf_(std::make_unique<char[]>(kLspReadBufferSize)) {}

Result<size_t> LspFrameReader::fill() {
  auto got = source_.read_some(buf_.get(), kLspReadBufferSize);
  if (!got) return fail(std::move(got.error()));
  pos_ = 0;
  end_ = *got;
  return *got;
}

Result<bool> LspFrameReader::read_header_line(std::string& line) {
  line.clear();
  for (;;) {
    if (pos_ == end_) {
      auto got = fill();
      if (!got) return fail(std::move(got.error()));
      if (*got == 0) return !line.empty();
    }
    const char* start = buf_.get() + pos_;
    const size_t avail = end_ - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    if (line.size() + take > kLspMaxHeaderLine) return fail(header_line_too_long());
    line.append(start, take);
    pos_ += take;
    if (nl) return true;
  }
}

Status LspFrameReader::read_body(std::string& body, size_t length) {
  body.resize(length);
  size_t have = std::min(length, end_ - pos_);
  std::memcpy(body.data(), buf_.get() + pos_, have);
  pos_ += have;
  while (have < length) {
    const size_t want = length - have;
    if (want >= kLspReadBufferSize) {
      // Large remainders go straight into the body, as a buffered reader does.
      auto got = source_.read_some(body.data() + have, want);
      if (!got) return fail(std::move(got.error()));
      if (*got == 0) return fail(kLspBodyCutShort);
      have += *got;
      continue;
    }
    auto got = fill();
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) return fail(kLspBodyCutShort);
    const size_t take = std::min(want, end_);
    std::memcpy(body.data() + have, buf_.get(), take);
    pos_ = take;
    have += take;
  }
  return {};
}

Result<Json> LspFrameReader::read_message() {
  uint64_t length = 0;
  std::string line;
  for (;;) {
    auto got = read_header_line(line);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return fail(timeout_error(kLspUnexpectedEof));
    if (!is_valid_utf8(line)) return fail(io_error(kInvalidUtf8Stream));
    const std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.empty()) break;
    if (starts_with_ascii_folded(trimmed, kContentLengthKey)) {
      length =
          parse_content_length(trim_unicode_white_space(trimmed.substr(kContentLengthKey.size())));
    }
  }
  if (length == 0) return fail(kLspInvalidContentLength);
  if (length > kLspMaxContentLength) return fail(content_length_too_large(length));
  std::string body;
  if (auto st = read_body(body, static_cast<size_t>(length)); !st)
    return fail(std::move(st.error()));
  auto parsed = parse_json_document(body);
  if (!parsed) return fail(parsed.error().display());
  return std::move(parsed).value();
}

// ---------------------------------------------------------------------------------------------
// The child process

std::chrono::milliseconds lsp_default_timeout() {
  static const std::chrono::milliseconds value = [] {
    const char* text = std::getenv("KIVO_LSP_TIMEOUT_MS");
    if (text && *text) {
      char* end = nullptr;
      errno = 0;
      const long long ms = std::strtoll(text, &end, 10);
      if (errno == 0 && end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return kLspDefaultTimeout;
  }();
  return value;
}

Error lsp_spawn_error(int os_error) {
  return unavailable_error(std::string(kLspSpawnFailedPrefix) + os_error_text(os_error));
}

Result<std::string, int> find_lsp_program(std::string_view search_path) {
  bool denied = false;
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t colon = search_path.find(':', start);
    if (colon == std::string_view::npos) colon = search_path.size();
    const std::string_view dir = search_path.substr(start, colon - start);
    start = colon + 1;
    if (!dir.starts_with('/') || has_nul_byte(dir)) continue;
    std::string candidate = join_path(dir, kLspProgram);
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) {
      denied = true;
      continue;
    }
    return candidate;
  }
  return fail(denied ? EACCES : ENOENT);
}

std::string tsserver_beside(std::string_view program) {
  auto resolved = canonical_path(program);
  if (!resolved) return {};
  const std::string& real = *resolved;
  // A real path has no "." or ".." and no doubled "/": the last "/node_modules/" in it is the
  // folder the program was installed into.
  constexpr std::string_view kFolder = "/node_modules/";
  const size_t at = real.rfind(kFolder);
  if (at == std::string::npos) return {};
  std::string tsserver = real.substr(0, at + kFolder.size()) + "typescript/lib/tsserver.js";
  struct stat st;
  if (::stat(tsserver.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return tsserver;
}

namespace {

// The search path as an exec search reads it: PATH, or the system's default when it is unset.
std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  const size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return {};
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

using Clock = std::chrono::steady_clock;

// Output a server sends while we are still writing can only be notifications and requests of
// its own; it is kept for the reader up to this much, past which the write waits and, if the
// server never reads again, times out.
constexpr size_t kMaxBacklog = 256u << 20;
constexpr size_t kBacklogChunk = 64u << 10;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

Failure<Error> read_timeout(std::chrono::milliseconds timeout) {
  return fail(timeout_error("LSP_TIMEOUT: no response from language server within " +
                            std::to_string(timeout.count()) + " ms"));
}

Failure<Error> write_timeout(std::chrono::milliseconds timeout) {
  return fail(timeout_error("LSP_TIMEOUT: language server took no input for " +
                            std::to_string(timeout.count()) + " ms"));
}

// The child's standard output, read against the current deadline. Bytes taken in while a
// write waited are handed out first.
class PipeSource final : public ByteSource {
 public:
  PipeSource(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  bool wants_input() const { return !ended_ && backlog_.size() - backlog_pos_ < kMaxBacklog; }

  // One read of what poll() said is there, kept for later.
  void take_in_backlog() {
    if (backlog_pos_ == backlog_.size()) {
      backlog_.clear();
      backlog_pos_ = 0;
    }
    const size_t old = backlog_.size();
    backlog_.resize(old + kBacklogChunk);
    auto n = kivo::read_some(fd_, backlog_.data() + old, kBacklogChunk);
    backlog_.resize(old + (n ? *n : 0));
    if (n && *n == 0) {
      ended_ = true;
    } else if (!n && n.error().os_code != EAGAIN) {
      ended_ = true;
      pending_error_ = std::move(n).error();
    }
  }

  Result<size_t> read_some(char* buf, size_t capacity) override {
    if (backlog_pos_ < backlog_.size()) {
      const size_t n = std::min(capacity, backlog_.size() - backlog_pos_);
      std::memcpy(buf, backlog_.data() + backlog_pos_, n);
      backlog_pos_ += n;
      return n;
    }
    if (pending_error_) {
      Error error = std::move(*pending_error_);
      pending_error_.reset();
      return fail(std::move(error));
    }
    if (ended_) return size_t{0};
    for (;;) {
      // Checked before polling: a server that never stops talking is always readable, and
      // would otherwise outlast any deadline.
      const int wait = remaining_ms(deadline_);
      if (wait == 0) return read_timeout(timeout_);
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      if (ready == 0) return read_timeout(timeout_);
      auto n = kivo::read_some(fd_, buf, capacity);
      if (!n && n.error().os_code == EAGAIN) continue;
      return n;
    }
  }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_ = Clock::now();
  std::string backlog_;
  size_t backlog_pos_ = 0;
  bool ended_ = false;
  std::optional<Error> pending_error_;
};

// Writing to a server that has exited must fail that request, not end the process. The child
// gets the default action back through its spawn attributes.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

class ChildSession final : public LspSession {
 public:
  ChildSession(pid_t pid, Fd in, Fd out, std::chrono::milliseconds timeout, std::string tsserver)
      : pid_(pid),
        stdin_(std::move(in)),
        stdout_(std::move(out)),
        timeout_(timeout),
        source_(stdout_.get(), timeout),
        reader_(source_),
        tsserver_(std::move(tsserver)) {}

  ~ChildSession() override {
    // The whole group: the server runs its compiler as a child of its own, which would
    // otherwise go on working until it noticed its parent had gone.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  Status write_message(const Json& message) override {
    return write_framed(message, Clock::now() + timeout_);
  }

  Status notify(std::string_view method, Json params) override {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = std::move(params);
    return write_message(message);
  }

  Result<Json> request(std::string_view method, Json params) override {
    const uint64_t id = next_id_++;
    Json message = Json::object();
    message["id"] = id;
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = std::move(params);
    const auto deadline = Clock::now() + timeout_;
    if (auto st = write_framed(message, deadline); !st) return fail(std::move(st.error()));
    source_.set_deadline(deadline);
    for (;;) {
      auto got = reader_.read_message();
      if (!got) return fail(std::move(got.error()));
      Json& reply = *got;
      // A message with a "method" is the server's own request or notification, even when its
      // id happens to equal ours.
      if (!reply.is_object() || reply.contains("method")) continue;
      auto it = reply.find("id");
      if (it == reply.end() || !it->is_number_unsigned() || it->get<uint64_t>() != id) continue;
      if (auto err = reply.find("error"); err != reply.end()) {
        return fail("LSP_INTERNAL: " + to_json_text(*err));
      }
      auto result = reply.find("result");
      if (result == reply.end()) return Json(nullptr);
      return std::move(*result);
    }
  }

  pid_t child_pid() const override { return pid_; }
  const std::string& tsserver_path() const override { return tsserver_; }

 private:
  Status write_framed(const Json& message, Clock::time_point deadline) {
    const std::string body = to_json_text(message);
    if (auto st = write_whole(lsp_frame_header(body.size()), deadline); !st) return st;
    return write_whole(body, deadline);
  }

  Status write_whole(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      auto n = write_some(stdin_.get(), data);
      if (!n) {
        if (n.error().os_code != EAGAIN) return fail(std::move(n).error());
        if (auto st = wait_writable(deadline); !st) return st;
        continue;
      }
      if (*n == 0) return fail(kLspWriteZero);
      data.remove_prefix(*n);
    }
    return {};
  }

  // The pipe is full. A server that writes while it reads would block on its own output if we
  // stopped reading, so its output is taken in while we wait.
  Status wait_writable(Clock::time_point deadline) {
    for (;;) {
      // As for reading: output that keeps coming must not hold the deadline off.
      const int wait = remaining_ms(deadline);
      if (wait == 0) return write_timeout(timeout_);
      pollfd fds[2] = {{stdin_.get(), POLLOUT, 0}, {stdout_.get(), POLLIN, 0}};
      const nfds_t count = source_.wants_input() ? 2 : 1;
      const int ready = ::poll(fds, count, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      if (ready == 0) return write_timeout(timeout_);
      if (count == 2 && fds[1].revents != 0) source_.take_in_backlog();
      // POLLERR: the reader is gone; the next write reports it.
      if (fds[0].revents != 0) return {};
    }
  }

  pid_t pid_;
  Fd stdin_;
  Fd stdout_;
  std::chrono::milliseconds timeout_;
  PipeSource source_;
  LspFrameReader reader_;
  std::string tsserver_;
  uint64_t next_id_ = 1;
};

// A pipe end that lands on 0, 1 or 2 (the service runs with one of them closed) would be
// overwritten by the child's redirections, so ours are kept above them.
Status open_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(lsp_spawn_error(errno));
  read_end = Fd(ends[0]);
  write_end = Fd(ends[1]);
  for (Fd* end : {&read_end, &write_end}) {
    int fd = end->get();
    if (fd > 2) continue;
    const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return fail(lsp_spawn_error(errno));
    *end = Fd(lifted);
  }
  return {};
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

Result<std::unique_ptr<LspSession>> start_lsp_session(std::string_view root,
                                                      LspSessionOptions options) {
  ignore_sigpipe_once();
  const std::string dir(root);
  if (dir.find('\0') != std::string::npos) return fail(lsp_spawn_error(EINVAL));
  // Found here, before the child changes into the project, and started by that path.
  auto found = find_lsp_program(search_path());
  if (!found) return fail(lsp_spawn_error(found.error()));
  const std::string& program = *found;

  Fd child_stdin, our_stdin, our_stdout, child_stdout;
  if (auto st = open_pipe(child_stdin, our_stdin); !st) return fail(std::move(st.error()));
  if (auto st = open_pipe(our_stdout, child_stdout); !st) return fail(std::move(st.error()));

  SpawnActions spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, child_stdin.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, child_stdout.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The service's own sockets and files are none of the child's business.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  posix_spawn_file_actions_addchdir_np(&spawn.actions, dir.c_str());
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  posix_spawnattr_setsigmask(&spawn.attr, &empty);
  posix_spawnattr_setpgroup(&spawn.attr, 0);  // a group of its own, led by the child
  posix_spawnattr_setflags(&spawn.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  char name[] = "typescript-language-server";
  char stdio_flag[] = "--stdio";
  char* argv[] = {name, stdio_flag, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv, environ);
  if (rc != 0) return fail(lsp_spawn_error(rc));

  // The child's ends live on in the child only.
  child_stdin.reset();
  child_stdout.reset();
  // Our end only: a full pipe must not block past the deadline.
  const int flags = ::fcntl(our_stdin.get(), F_GETFL);
  ::fcntl(our_stdin.get(), F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<LspSession>(std::make_unique<ChildSession>(
      pid, std::move(our_stdin), std::move(our_stdout), options.timeout, tsserver_beside(program)));
}

}  // namespace kivo
