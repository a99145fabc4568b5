// The life of one connection, top to bottom: read lines, answer them, send, loop.
#include "connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "capabilities.hpp"
#include "envelope.hpp"
#include "http.hpp"
#include "io_error.hpp"
#include "kivo/os_error.hpp"
#include "kivo/text.hpp"
#include "request_envelope.hpp"
#include "std_streams.hpp"

namespace kivo::adapter {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

inline constexpr std::string_view kUnknownId = "unknown";
inline constexpr std::string_view kWriteZero = "write zero";
// A buffer that grew past this for one big line is given back before the next line is read.
inline constexpr size_t kKeptCapacityBytes = size_t{1} << 20;
// Answers to requests that arrived together go out in one write, up to about this much.
inline constexpr size_t kBatchedAnswerBytes = size_t{64} << 10;

constexpr auto kAwait = asio::use_awaitable;

enum class LineStatus { kLine, kEnd, kTooLong, kOverBudget, kFailed };

struct LineRead {
  LineStatus status = LineStatus::kEnd;
  std::string_view line;  // valid until the next read
  std::string error;      // for kFailed
};

// Lines from an 8192-byte buffer. A line that lies wholly in the buffer is handed out in
// place; only a line that spans reads is assembled, in storage that is reused. That storage is
// charged to the budget all connections share, from its growth until it is given back.
class LineReader {
 public:
  LineReader(tcp::socket& socket, const LineBudget& budget) : socket_(socket), budget_(budget) {}
  ~LineReader() { budget_.release(charged_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  asio::awaitable<LineRead> next(size_t limit) {
    if (assembled_.capacity() > kKeptCapacityBytes) release_storage();
    assembled_.clear();
    LineRead out;
    bool had_line_feed = false;
    for (;;) {
      if (begin_ < end_) {
        const char* start = buffer_.data() + begin_;
        const size_t avail = end_ - begin_;
        const auto* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
        const size_t take = nl ? static_cast<size_t>(nl - start) : avail;
        if (assembled_.size() + take > limit) {
          out.status = LineStatus::kTooLong;
          co_return out;
        }
        if (nl && assembled_.empty()) {
          out.line = std::string_view(start, take);
        } else {
          if (!append(start, take, limit)) {
            out.status = LineStatus::kOverBudget;
            co_return out;
          }
          if (nl) out.line = std::string_view(assembled_.data(), assembled_.size());
        }
        begin_ += nl ? take + 1 : take;
        if (nl) {
          had_line_feed = true;
          break;
        }
      }
      asio::error_code ec;
      size_t n = 0;
      // Once the input has ended nothing more will come, and no readiness event either.
      if (!at_end_) n = co_await read_some(ec);
      begin_ = 0;
      end_ = n;
      if (at_end_ || ec == asio::error::eof || (!ec && n == 0)) {
        at_end_ = true;
        if (assembled_.empty()) {
          out.status = LineStatus::kEnd;
          co_return out;
        }
        out.line = std::string_view(assembled_.data(), assembled_.size());
        break;
      }
      if (ec) {
        out.status = LineStatus::kFailed;
        out.error = io_error_text(ec);
        co_return out;
      }
    }
    if (!is_valid_utf8(out.line)) {
      out.status = LineStatus::kFailed;
      out.error = kInvalidUtf8Stream;
      co_return out;
    }
    // A carriage return goes only with the line feed it came before.
    if (had_line_feed && !out.line.empty() && out.line.back() == '\r') out.line.remove_suffix(1);
    out.status = LineStatus::kLine;
    co_return out;
  }

  // Whether the next line, or the end of input, is here already, so next() needs no read.
  bool holds_line() const {
    return at_end_ || std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr;
  }

  // Gives the line storage back to the budget.
  void release_storage() {
    std::vector<char>().swap(assembled_);
    budget_.release(charged_);
    charged_ = 0;
  }

  // Reads and discards everything until the peer stops sending.
  asio::awaitable<void> drain() {
    while (!at_end_) {
      asio::error_code ec;
      co_await read_some(ec);
      if (ec) co_return;
    }
  }

 private:
  // A plain read first; only when nothing is there does the task wait for readiness. The
  // wait re-arms the descriptor, so input that came in between is never missed.
  asio::awaitable<size_t> read_some(asio::error_code& ec) {
    for (;;) {
      const size_t n = socket_.read_some(asio::buffer(buffer_), ec);
      if (ec == asio::error::interrupted) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
      co_await socket_.async_wait(tcp::socket::wait_read, asio::redirect_error(kAwait, ec));
      if (ec) co_return 0;
    }
  }

  // False when the storage cannot grow within the budget; nothing is appended then.
  bool append(const char* bytes, size_t n, size_t limit) {
    const size_t need = assembled_.size() + n;
    if (need > assembled_.capacity() && !grow(need, limit)) return false;
    assembled_.insert(assembled_.end(), bytes, bytes + n);
    return true;
  }

  // Grows by doubling, but never past the bound: one long line costs at most its own size. When
  // the budget has no room for the doubling, the line takes what room is left in one step (not
  // a step per read, which would copy the line over and over).
  bool grow(size_t need, size_t limit) {
    const size_t wanted = std::min(std::max(need, assembled_.capacity() * 2), limit);
    const size_t got = budget_.reserve(need - charged_, wanted - charged_);
    if (got == 0) return false;
    charged_ += got;
    assembled_.reserve(charged_);  // allocates exactly this, so the charge is the storage
    return true;
  }

  tcp::socket& socket_;
  const LineBudget& budget_;
  size_t charged_ = 0;
  std::array<char, kReadBufferBytes> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  std::vector<char> assembled_;
};

// Bytes this socket's kernel queue still holds for the peer; -1 when the system cannot tell.
int queued_for_peer(tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// Straight to the socket; the task waits only while the socket's buffer is full, so a batch
// of answers costs one system call and no trip through the scheduler. A peer that takes no
// byte for the whole time-out fails the write.
asio::awaitable<Status> write_all(tcp::socket& socket, std::string_view bytes,
                                  const ConnectionLimits& limits) {
  std::optional<asio::steady_timer> stall;  // made only when the socket's buffer is full
  // The clock is read only when a wait begins: writes that never wait cost no clock read.
  std::chrono::steady_clock::time_point progressed;
  bool moved = true;  // bytes went out (or the write began) since the last wait began
  int queued = -1;    // the kernel queue when the wait began, looked at only once it is full
  while (!bytes.empty()) {
    asio::error_code ec;
    const size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!stall) stall.emplace(co_await asio::this_coro::executor);
      if (moved) progressed = std::chrono::steady_clock::now();
      moved = false;
      if (queued < 0) queued = queued_for_peer(socket);
      stall->expires_at(progressed + limits.send_timeout);
      asio::error_code stall_ec;
      const auto first =
          co_await (socket.async_wait(tcp::socket::wait_write, asio::redirect_error(kAwait, ec)) ||
                    stall->async_wait(asio::redirect_error(kAwait, stall_ec)));
      if (first.index() == 1) {
        // The socket wakes a writer only once much of its buffer is free: a peer that reads
        // slowly shows instead as a shorter queue.
        const int now_queued = queued_for_peer(socket);
        if (now_queued < 0 || now_queued >= queued)
          co_return fail(std::string(limits.send_stalled));
        queued = now_queued;
        progressed = std::chrono::steady_clock::now();
        continue;
      }
      if (ec) co_return fail(io_error_text(ec));
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return fail(io_error_text(ec));
    if (n == 0) co_return fail(std::string(kWriteZero));
    bytes.remove_prefix(n);
    moved = true;
    queued = -1;
  }
  co_return Status{};
}

// Sends the answers held back and empties the buffer; storage grown for a big one goes back.
asio::awaitable<Status> send_pending(tcp::socket& socket, std::string& pending,
                                     const ConnectionLimits& limits) {
  Status sent = co_await write_all(socket, pending, limits);
  pending.clear();
  release_sent_line(pending);
  if (pending.capacity() > kKeptCapacityBytes) std::string().swap(pending);
  co_return sent;
}

ResponseEnvelope unknown_request_error(std::string message) {
  RequestEnvelope unknown;
  unknown.request_id = kUnknownId;
  unknown.trace_id = kUnknownId;
  return bad_request_response(std::move(unknown), message);
}

ResponseEnvelope answer_request_line(ServiceState& state, std::string_view line) {
  auto read = deserialize_request_envelope(line);
  if (!read) {
    std::string message(kInvalidJsonRequest);
    message += read.error().display();
    return unknown_request_error(std::move(message));
  }
  return route_request_with_version_gate(state, std::move(read).value());
}

// Header lines are skipped up to the first blank one; then one response and the end. Only a
// Host header is looked at, and one that names another host ends the connection unanswered.
asio::awaitable<Status> serve_get(tcp::socket& socket, LineReader& reader,
                                  std::string_view request_line, const ConnectionLimits& limits,
                                  ServiceState& state) {
  const std::string path = request_path(request_line);  // the reader reuses its storage
  for (;;) {
    LineRead header = co_await reader.next(kMaxHeaderLineBytes);
    if (header.status == LineStatus::kEnd) break;
    if (header.status == LineStatus::kFailed) co_return fail(std::move(header.error));
    if (header.status == LineStatus::kTooLong) co_return fail(std::string(kHeaderLineTooLong));
    if (header.status == LineStatus::kOverBudget) co_return fail(std::string(limits.over_budget));
    if (is_blank(header.line)) break;
    if (names_foreign_host(header.line, limits.own_host))
      co_return fail(std::string(kForeignHostRefused));
  }
  co_return co_await write_all(socket, http_response(handle_get_endpoint(state, path)), limits);
}

// The peer is told why, then everything else it sends is read and dropped: closing with
// unread input would reset the connection and could destroy the answer in flight.
asio::awaitable<Status> refuse_line(tcp::socket& socket, LineReader& reader, std::string& out,
                                    std::string why, const ConnectionLimits& limits) {
  reader.release_storage();  // a peer may go on sending for as long as it likes
  out.clear();
  serialize_response_envelope(unknown_request_error(why), out);
  out.push_back('\n');
  if (auto s = co_await write_all(socket, out, limits); !s) co_return s;
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await reader.drain();
  co_return fail(std::move(why));
}

// Like a pipelining peer expects: every request already read is answered before the next
// read, and their answers share writes. Whatever ends the connection goes after the answers
// to every request before it.
asio::awaitable<Status> serve(tcp::socket& socket, const ConnectionLimits& limits,
                              ServiceState& state) {
  LineReader reader(socket, limits.line_budget);
  std::string pending;  // answers not sent yet, each its JSON and "\n"; storage reused
  for (;;) {
    if (!pending.empty() && (pending.size() >= kBatchedAnswerBytes || !reader.holds_line())) {
      if (auto s = co_await send_pending(socket, pending, limits); !s) co_return s;
    }
    LineRead read = co_await reader.next(kMaxRequestLineBytes);
    std::string refusal;
    if (read.status == LineStatus::kLine) {
      if (is_blank(read.line)) continue;
      // A browser's request is never answered: its body could carry an envelope from a web page.
      refusal = browser_request_refusal(read.line);
    }
    const bool answers_line =
        read.status == LineStatus::kLine && refusal.empty() && !read.line.starts_with(kGetPrefix);
    if (!answers_line && !pending.empty()) {
      if (auto s = co_await send_pending(socket, pending, limits); !s) co_return s;
    }
    switch (read.status) {
      case LineStatus::kEnd:
        co_return Status{};
      case LineStatus::kFailed:
        co_return fail(std::move(read.error));
      case LineStatus::kTooLong:
        co_return co_await refuse_line(socket, reader, pending, std::string(kRequestLineTooLong),
                                       limits);
      case LineStatus::kOverBudget:
        co_return co_await refuse_line(socket, reader, pending, limits.over_budget, limits);
      case LineStatus::kLine:
        break;
    }
    if (!refusal.empty()) co_return fail(std::move(refusal));
    if (!answers_line) co_return co_await serve_get(socket, reader, read.line, limits, state);

    ResponseEnvelope answer = answer_request_line(state, read.line);
    // A big answer goes alone, so that its text can become the line instead of being copied.
    if (!pending.empty() && answer.data && answer.data->text.size() >= kBatchedAnswerBytes) {
      if (auto s = co_await send_pending(socket, pending, limits); !s) co_return s;
    }
    serialize_response_envelope(std::move(answer), pending);
    // The line feed travels with its JSON, in the same write (no Nagle stall between them).
    pending.push_back('\n');
  }
}

void close_socket(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> handle_connection(tcp::socket socket, std::string peer,
                                        std::shared_ptr<const ConnectionLimits> limits,
                                        ServiceState& state) {
  // Anything thrown while serving (an allocation failure, a broken invariant in a handler)
  // ends this connection only.
  std::string panic;
  try {
    asio::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);  // best effort: only latency depends on it
    // Reads and writes are tried first and waited for only when they would block.
    socket.non_blocking(true, ec);
    // No co_await inside a conditional expression: GCC 12 destroys its result twice.
    Status served;
    if (ec) {
      served = fail(io_error_text(ec));
    } else {
      served = co_await serve(socket, *limits, state);
    }
    close_socket(socket);
    if (!served) {
      std::string line(kConnectionErrorFrom);
      line += peer;
      line += ": ";
      line += served.error().display();
      report_error_line(std::move(line));
    }
    co_return;
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  close_socket(socket);
  report_error_line("connection task for " + peer + " panicked: " + panic);
}

}  // namespace kivo::adapter
