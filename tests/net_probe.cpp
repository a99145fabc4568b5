#include "net_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivo::testing {

RawConnection::RawConnection(std::string_view host, uint16_t port, int timeout_ms) {
  const std::string h(host);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // inet_pton does no name lookup, so "localhost" fails both attempts and throws.
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    throw std::runtime_error("not a numeric address: " + h);
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // 10500 ms becomes 10 s and 500000 microseconds. The limits apply to each blocking call, not to
  // the whole exchange.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // A constructor that throws gets no destructor call, so the descriptor is closed here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t RawConnection::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void RawConnection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A partial send drops only the bytes taken and loops.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RawConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::string RawConnection::read_all() {
  // Bytes that an earlier read_line took in beyond its line come first.
  std::string out = std::move(pending_);
  pending_.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      throw std::runtime_error("the service did not close the connection; got: " + out);
    // A reset ends the loop as a close does, and what arrived before it is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string RawConnection::read_line(bool* ok) {
  for (;;) {
    if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (ok) *ok = true;
      return line;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A time-out also reports ok false; an unfinished line stays in pending_.
    if (n <= 0) {
      if (ok) *ok = false;
      return {};
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string RawConnection::read_some(size_t max_bytes) {
  std::string out = std::move(pending_);
  pending_.clear();
  if (!out.empty()) return out;
  out.resize(max_bytes);
  ssize_t n = 0;
  do n = ::recv(fd_, out.data(), out.size(), 0);
  while (n < 0 && errno == EINTR);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void RawConnection::reset() {
  // Lingering for zero seconds makes close send a reset rather than an orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing a number that may by then belong to another descriptor.
  fd_ = -1;
}

bool RawConnection::readable_within(int ms) {
  // poll sees only what the kernel holds, not bytes already moved to pending_.
  if (!pending_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

StderrCapture::StderrCapture() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo-stderr-XXXXXX";
  // mkstemp writes the chosen name over the X characters in templ.
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = templ;
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string StderrCapture::wait_for(std::string_view needle,
                                    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The text is read before the clock is checked, so even a zero time-out looks once.
    std::string t = text();
    if (t.find(needle) != std::string::npos || std::chrono::steady_clock::now() > deadline)
      return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string gate_request(std::string_view id) {
  // The "v9" here is what the fixed answer below names as unsupported; only the id differs between
  // calls.
  return R"({"version":"v9","request_id":")" + std::string(id) +
         R"(","trace_id":"t","source":"s","target":"k","action":"a","payload":null})";
}

std::string gate_answer(std::string_view id) {
  return R"({"version":"v0","request_id":")" + std::string(id) +
         R"(","trace_id":"t","status":"error","data":null,"error":{"code":"COMMON_BAD_REQUEST",)"
         R"("message":"unsupported version: v9","retryable":false,"node":"Adapter",)"
         R"("details":{"supported_version":"v0"}},"fallback_used":false,"cost":{"duration_ms":0}})";
}

std::string unknown_answer(std::string_view message) {
  return R"({"version":"v0","request_id":"unknown","trace_id":"unknown","status":"error",)"
         R"("data":null,"error":{"code":"COMMON_BAD_REQUEST","message":")" +
         std::string(message) +
         R"(","retryable":false,"node":"Adapter","details":{}},"fallback_used":false,)"
         R"("cost":{"duration_ms":0}})";
}

std::string invalid_answer_start() {
  constexpr std::string_view kPrefix = "invalid json request: ";
  const std::string full = unknown_answer(kPrefix);
  return full.substr(0, full.find(kPrefix) + kPrefix.size());
}

std::string converse(uint16_t port, std::string_view bytes) {
  RawConnection c("127.0.0.1", port, 10000);
  c.send_all(bytes);
  c.shutdown_write();
  return c.read_all();
}

std::string peer_error(uint16_t peer_port, std::string_view text) {
  return "connection error from 127.0.0.1:" + std::to_string(peer_port) + ": " + std::string(text) +
         "\n";
}

}  // namespace kivo::testing
