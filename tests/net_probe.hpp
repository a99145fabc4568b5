// Low-level probes for the network tests: raw connections that can name their own port,
// reset instead of closing, or speak IPv6; and a capture of this process's standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::testing {

class RawConnection {
 public:
  // host is a numeric IPv4 or IPv6 address.
  RawConnection(std::string_view host, uint16_t port, int timeout_ms = 30000);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  uint16_t local_port() const;
  void send_all(std::string_view bytes);
  void shutdown_write();
  // Everything until the peer closes; throws when it has not closed by the time-out.
  std::string read_all();
  // The next line without its "\n"; empty with ok false at the end of the stream.
  std::string read_line(bool* ok = nullptr);
  // What one receive returns, at most max_bytes (after any line already buffered); empty at
  // the end of the stream.
  std::string read_some(size_t max_bytes);
  // Closes with an immediate reset, discarding whatever is unread.
  void reset();
  // Whether any byte (or the end of the stream) arrives within ms.
  bool readable_within(int ms);

 private:
  int fd_ = -1;
  std::string pending_;
};

// Redirects file descriptor 2 into a temporary file until destroyed.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const;
  // Waits until the captured text contains needle; returns the text at that point (or at the
  // time-out).
  std::string wait_for(std::string_view needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  int saved_ = -1;
  std::string path_;
};

// An envelope that the version gate answers by itself, and that answer (without its "\n"),
// so a test can expect fixed bytes.
std::string gate_request(std::string_view id);
std::string gate_answer(std::string_view id);

// The COMMON_BAD_REQUEST answer with identifiers "unknown" and this message (without its "\n").
std::string unknown_answer(std::string_view message);
// What every invalid-line answer begins with, whatever the reader's message.
std::string invalid_answer_start();

// Sends everything over a new connection to 127.0.0.1:port, closes the sending side, and
// returns all the service wrote before it closed the connection.
std::string converse(uint16_t port, std::string_view bytes);

// The connection error line for a peer on 127.0.0.1, with its "\n".
std::string peer_error(uint16_t peer_port, std::string_view text);

}  // namespace kivo::testing
