// A blocking line client for black-box tests, and an in-process service on an ephemeral port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/json.hpp"

namespace kivo::adapter {
class AdapterService;
}

namespace kivo::testing {

class TestServer {
 public:
  explicit TestServer(size_t workers = 4);
  ~TestServer();
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<kivo::adapter::AdapterService> service_;
  uint16_t port_ = 0;
};

// The process-wide server most tests share (started on first use).
TestServer& shared_server();

class Client {
 public:
  explicit Client(uint16_t port, int timeout_ms = 30000);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // The next line without its "\n"; none at the end of the stream (or on time-out).
  std::optional<std::string> read_line();
  // Everything until the peer closes.
  std::string read_all();
  void shutdown_write();
  // Sends one compact envelope line and parses the answer line.
  Json request(const Json& envelope);
  // Sends a raw line (a "\n" is added) and returns the raw answer line.
  std::string roundtrip(std::string_view line);

 private:
  int fd_ = -1;
  std::string buf_;
};

// A v0 envelope with the given action and payload, and optional session id.
Json envelope(std::string_view action, Json payload, std::optional<std::string> session_id = {},
              std::string_view trace_id = "t-1", std::string_view request_id = "r-1");

}  // namespace kivo::testing
