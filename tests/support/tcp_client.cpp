/*
 * Starts a service inside the test process and talks to it over loopback with blocking sockets.
 * Requests go out as one line of JSON each, and answers are cut from a buffer that keeps any bytes
 * received beyond the current line. Socket failures while connecting or sending throw, whereas
 * reading reports the end of the stream, a time-out or an error simply as no more data.
 */
#include "tcp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "kivo/json_reader.hpp"
#include "server.hpp"

namespace kivo::testing {

TestServer::TestServer(size_t workers) {
  // Port 0 lets the system choose a free port, so the real number has to be asked from the service
  // afterwards.
  auto started = kivo::adapter::start_adapter_service("127.0.0.1:0", workers);
  if (!started) throw std::runtime_error("server failed: " + started.error().message);
  service_ = std::move(started.value());
  port_ = service_->port();
}

TestServer::~TestServer() = default;

TestServer& shared_server() {
  // Destroyed (threads joined) at exit, so no worker still runs while the process tears
  // down. Its state is shared by the tests that use it: they must not depend on it.
  static TestServer server;
  return server;
}

Client::Client(uint16_t port, int timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect failed");
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed");
    // send() may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> Client::read_line() {
  for (;;) {
    // The buffer is searched before receiving, because one recv() may have brought several lines.
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

std::string Client::read_all() {
  // Starts with what read_line() left over, so no bytes are lost when the two are mixed.
  std::string out = std::move(buf_);
  buf_.clear();
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(tmp, static_cast<size_t>(n));
  }
  return out;
}

// Ends only the sending side; answers can still be read.
void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::string Client::roundtrip(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  send(bytes);
  auto answer = read_line();
  if (!answer) throw std::runtime_error("no answer");
  return *answer;
}

Json Client::request(const Json& env) {
  auto answer = roundtrip(to_json_text(env));
  auto parsed = parse_json_document(answer);
  if (!parsed) throw std::runtime_error("unparsable answer: " + answer);
  return std::move(parsed.value());
}

Json envelope(std::string_view action, Json payload, std::optional<std::string> session_id,
              std::string_view trace_id, std::string_view request_id) {
  Json e = Json::object();
  e["version"] = "v0";
  e["request_id"] = std::string(request_id);
  e["trace_id"] = std::string(trace_id);
  // Without a session the key is left out, not sent as null.
  if (session_id) e["session_id"] = *session_id;
  e["source"] = "test";
  e["target"] = "kivo";
  e["action"] = std::string(action);
  e["payload"] = std::move(payload);
  return e;
}

}  // namespace kivo::testing
