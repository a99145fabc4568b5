// The life of one connection, top to bottom: read a line, answer it, loop.
#include "connection.hpp"

#include <unistd.h>

#include <array>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <vector>

#include "capabilities.hpp"
#include "envelope.hpp"
#include "io_error.hpp"
#include "kivo/os_error.hpp"
#include "kivo/text.hpp"
#include "request_envelope.hpp"
#include "std_streams.hpp"

namespace kivo::adapter {
namespace {

using asio::ip::tcp;

inline constexpr std::string_view kUnknownId = "unknown";
inline constexpr std::string_view kGetPrefix = "GET ";
inline constexpr std::string_view kWriteZero = "write zero";
// A buffer that grew past this for one big line is given back before the next line is read.
inline constexpr size_t kKeptCapacityBytes = size_t{1} << 20;

constexpr auto kAwait = asio::use_awaitable;

enum class LineStatus { kLine, kEnd, kTooLong, kFailed };

struct LineRead {
  LineStatus status = LineStatus::kEnd;
  std::string_view line;  // valid until the next read
  std::string error;      // for kFailed
};

// Lines from an 8192-byte buffer. A line that lies wholly in the buffer is handed out in
// place; only a line that spans reads is assembled, in storage that is reused.
class LineReader {
 public:
  explicit LineReader(tcp::socket& socket) : socket_(socket) {}

  asio::awaitable<LineRead> next(size_t limit) {
    if (assembled_.capacity() > kKeptCapacityBytes) std::vector<char>().swap(assembled_);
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
          append(start, take, limit);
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

  void append(const char* bytes, size_t n, size_t limit) {
    const size_t need = assembled_.size() + n;
    // Grow by doubling, but never past the bound: one long line costs at most its own size.
    if (need > assembled_.capacity())
      assembled_.reserve(std::min(std::max(need, assembled_.capacity() * 2), limit));
    assembled_.insert(assembled_.end(), bytes, bytes + n);
  }

  tcp::socket& socket_;
  std::array<char, kReadBufferBytes> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  std::vector<char> assembled_;
};

// Straight to the socket; the task waits only while the socket's buffer is full, so an answer
// costs one system call and no trip through the scheduler.
asio::awaitable<Status> write_all(tcp::socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    asio::error_code ec;
    const size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(kAwait, ec));
      if (ec) co_return fail(io_error_text(ec));
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return fail(io_error_text(ec));
    if (n == 0) co_return fail(std::string(kWriteZero));
    bytes.remove_prefix(n);
  }
  co_return Status{};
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

// The character at s[i] of valid UTF-8, and its length in bytes.
char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  const char32_t c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  len = 4;
  return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
         (b(i + 3) & 0x3F);
}

// The second piece of the request line split at runs of White_Space; "/" when there is none.
std::string request_path(std::string_view line) {
  size_t i = 0;
  int piece = 0;
  while (i < line.size()) {
    size_t len = 0;
    while (i < line.size() && is_unicode_white_space(decode_utf8(line, i, len))) i += len;
    const size_t start = i;
    while (i < line.size() && !is_unicode_white_space(decode_utf8(line, i, len))) i += len;
    if (i > start && piece++ == 1) return std::string(line.substr(start, i - start));
  }
  return "/";
}

std::string http_response(const HttpReply& reply) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += reply.status == 200 ? " OK\r\n" : " Not Found\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: ";
  out += std::to_string(reply.body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += reply.body;
  return out;
}

// Header lines are skipped up to the first blank one; then one response and the end.
asio::awaitable<Status> serve_get(tcp::socket& socket, LineReader& reader,
                                  std::string_view request_line, ServiceState& state) {
  const std::string path = request_path(request_line);  // the reader reuses its storage
  for (;;) {
    LineRead header = co_await reader.next(kMaxHeaderLineBytes);
    if (header.status == LineStatus::kEnd) break;
    if (header.status == LineStatus::kFailed) co_return fail(std::move(header.error));
    if (header.status == LineStatus::kTooLong) co_return fail(std::string(kHeaderLineTooLong));
    if (is_blank(header.line)) break;
  }
  co_return co_await write_all(socket, http_response(handle_get_endpoint(state, path)));
}

// The peer is told why, then everything else it sends is read and dropped: closing with
// unread input would reset the connection and could destroy the answer in flight.
asio::awaitable<Status> refuse_long_line(tcp::socket& socket, LineReader& reader,
                                         std::string& out) {
  out.clear();
  if (auto s =
          serialize_response_envelope(unknown_request_error(std::string(kRequestLineTooLong)), out);
      !s)
    co_return s;
  out.push_back('\n');
  if (auto s = co_await write_all(socket, out); !s) co_return s;
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await reader.drain();
  co_return fail(std::string(kRequestLineTooLong));
}

asio::awaitable<Status> serve(tcp::socket& socket, ServiceState& state) {
  LineReader reader(socket);
  std::string out;  // one response line at a time, storage reused
  for (;;) {
    LineRead read = co_await reader.next(kMaxRequestLineBytes);
    switch (read.status) {
      case LineStatus::kEnd:
        co_return Status{};
      case LineStatus::kFailed:
        co_return fail(std::move(read.error));
      case LineStatus::kTooLong:
        co_return co_await refuse_long_line(socket, reader, out);
      case LineStatus::kLine:
        break;
    }
    if (is_blank(read.line)) continue;
    if (read.line.starts_with(kGetPrefix))
      co_return co_await serve_get(socket, reader, read.line, state);

    if (out.capacity() > kKeptCapacityBytes) std::string().swap(out);
    out.clear();
    if (auto s = serialize_response_envelope(answer_request_line(state, read.line), out); !s)
      co_return s;
    // One write per answer: the line feed travels with its JSON (no Nagle stall between them).
    out.push_back('\n');
    if (auto s = co_await write_all(socket, out); !s) co_return s;
    release_sent_line(out);
  }
}

void close_socket(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> handle_connection(tcp::socket socket, std::string peer, ServiceState& state) {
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
      served = co_await serve(socket, state);
    }
    close_socket(socket);
    if (!served) {
      std::string line(kConnectionErrorFrom);
      line += peer;
      line += ": ";
      line += served.error().display();
      write_line(STDERR_FILENO, std::move(line));
    }
    co_return;
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  close_socket(socket);
  write_line(STDERR_FILENO, "connection task for " + peer + " panicked: " + panic);
}

}  // namespace kivo::adapter
