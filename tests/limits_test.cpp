// What one peer may hold: the storage of lines that never end, shared by every connection, and
// an answer that is never read.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection_limits.hpp"
#include "net_probe.hpp"
#include "tcp_client.hpp"

namespace kivo::testing {
namespace {

using namespace std::chrono_literals;

// Sets a variable for the services started while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() { ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

const std::string kInvalidLine = invalid_answer_start();

size_t peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

TEST(LineBudget, FortyPeersWithoutLineFeedsStayUnderAGibibyte) {
  StderrCapture err;
  TestServer server(4);
  constexpr size_t kPeers = 40;
  constexpr size_t kLineBytes = size_t{60} << 20;
  const std::string chunk(size_t{1} << 20, 'x');
  const std::string refusal =
      unknown_answer("buffered request lines exceed " +
                     std::to_string(kivo::adapter::kLineBudgetBytes) + " bytes");

  std::vector<std::unique_ptr<RawConnection>> peers;
  for (size_t i = 0; i < kPeers; ++i)
    peers.push_back(std::make_unique<RawConnection>("127.0.0.1", server.port(), 20000));
  // Each peer sends its line without a line feed, and stops once it has been told no.
  std::vector<char> refused(kPeers, 0);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < kPeers; ++i)
    senders.emplace_back([&, i] {
      for (size_t sent = 0; sent < kLineBytes; sent += chunk.size()) {
        if (peers[i]->readable_within(0)) {
          refused[i] = 1;
          return;
        }
        peers[i]->send_all(chunk);
      }
    });
  for (auto& t : senders) t.join();

  Client bystander(server.port());
  EXPECT_EQ(bystander.request(envelope("system.health", Json::object()))["status"], "ok");
  EXPECT_LT(peak_rss_bytes(), size_t{1} << 30);

  size_t refusals = 0;
  for (size_t i = 0; i < kPeers; ++i) {
    // A peer may have finished sending just before its refusal came.
    if (!refused[i] && !peers[i]->readable_within(200)) continue;
    refused[i] = 1;
    EXPECT_EQ(peers[i]->read_line(), refusal) << "peer " << i;
    peers[i]->shutdown_write();
    EXPECT_EQ(peers[i]->read_all(), "") << "peer " << i;
    ++refusals;
  }
  // About four lines of 60 MiB fit; all others were refused.
  EXPECT_GE(refusals, kPeers - 5);
  EXPECT_LT(refusals, kPeers);
  const std::string line_end = "buffered request lines exceed 268435456 bytes\n";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count(err.text(), line_end) < refusals && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count(err.text(), line_end), refusals);

  // The lines that fit are still held, and answered once they end.
  for (size_t i = 0; i < kPeers; ++i) {
    if (refused[i]) continue;
    peers[i]->send_all("\n");
    EXPECT_TRUE(peers[i]->read_line().starts_with(kInvalidLine)) << "peer " << i;
  }
}

TEST(LineBudget, ConcurrentPeersGiveBackEveryByteOnEveryRoad) {
  constexpr size_t kBudget = size_t{4} << 20;
  ScopedVariable small_budget(kivo::adapter::kLineBudgetVariable, std::to_string(kBudget));
  StderrCapture err;
  TestServer server(4);
  const std::string refusal =
      unknown_answer("buffered request lines exceed " + std::to_string(kBudget) + " bytes");

  // Lines that end, lines cut by a reset, lines ended by the end of input, lines too long for
  // the budget, a GET whose header line is too big to fit: each road that gives storage back.
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> peers;
  for (int t = 0; t < 6; ++t)
    peers.emplace_back([&, t] {
      for (int round = 0; round < 12; ++round) {
        const size_t size = (size_t{256} << 10) * static_cast<size_t>(1 + (t + round) % 8);
        RawConnection c("127.0.0.1", server.port(), 20000);
        switch ((t + round) % 5) {
          case 0:    // ends with a line feed
          case 1: {  // ends with the input
            c.send_all(std::string(size, ' ') + ((t + round) % 5 == 0 ? "x\n" : "x"));
            c.shutdown_write();
            const std::string got = c.read_all();
            if (got.starts_with(kInvalidLine))
              ++answered;
            else if (got == refusal + "\n")
              ++refused;
            else
              ADD_FAILURE() << got.substr(0, 300);
            break;
          }
          case 2:  // reset in the middle of a line
            c.send_all(std::string(size, ' '));
            std::this_thread::sleep_for(2ms);
            c.reset();
            break;
          case 3: {  // more than the whole budget
            c.send_all(std::string(kBudget + 1, ' '));
            c.shutdown_write();
            EXPECT_EQ(c.read_all(), refusal + "\n");
            ++refused;
            break;
          }
          default: {  // a GET header line that is long but within its own bound
            c.send_all("GET /health HTTP/1.1\r\nX: " + std::string(60000, 'a') + "\r\n\r\n");
            c.shutdown_write();
            const std::string got = c.read_all();
            EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 200);
            break;
          }
        }
      }
    });
  for (auto& p : peers) p.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(refused.load(), 0);

  // Every connection is gone, so one line may take nearly all of the budget. A reset may still be
  // on its way through the service: try again for a while before calling it a leak.
  const std::string big(kBudget - (size_t{64} << 10), ' ');
  std::string got;
  for (int attempt = 0; attempt < 100; ++attempt) {
    RawConnection c("127.0.0.1", server.port(), 20000);
    c.send_all(big + "x\n");
    c.shutdown_write();
    got = c.read_all();
    if (got.starts_with(kInvalidLine)) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(got.starts_with(kInvalidLine)) << got;
}

TEST(Connections, AWriteThatMakesNoProgressEndsTheConnection) {
  ScopedVariable short_timeout(kivo::adapter::kSendTimeoutVariable, "300");
  StderrCapture err;
  TestServer server(2);

  // Far more answers than the socket buffers hold, and never a read.
  std::string burst;
  for (int i = 0; i < 40000; ++i) burst += gate_request(std::to_string(i)) + "\n";
  RawConnection sleeper("127.0.0.1", server.port(), 500);
  const uint16_t peer = sleeper.local_port();
  const auto started = std::chrono::steady_clock::now();
  try {
    sleeper.send_all(burst);
  } catch (const std::exception&) {
    // the service stopped reading because we do not: just what we want
  }
  const std::string want = "connection error from 127.0.0.1:" + std::to_string(peer) +
                           ": write made no progress for 300 ms\n";
  const std::string text = err.wait_for(want, 10s);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  // A reader that keeps taking bytes, with pauses shorter than the time-out, gets everything.
  RawConnection slow("127.0.0.1", server.port(), 20000);
  const uint16_t slow_peer = slow.local_port();
  std::thread sender([&] { slow.send_all(burst); });
  std::string all;
  for (int i = 0; i < 40000; ++i) {
    if (i % 4000 == 0) std::this_thread::sleep_for(150ms);
    bool ok = false;
    const std::string line = slow.read_line(&ok);
    ASSERT_TRUE(ok) << i;
    ASSERT_EQ(line, gate_answer(std::to_string(i)));
  }
  sender.join();
  EXPECT_EQ(err.text().find("127.0.0.1:" + std::to_string(slow_peer)), std::string::npos)
      << err.text();
}

TEST(Connections, AReaderThatTakesALittleAtATimeIsNotCutOff) {
  ScopedVariable short_timeout(kivo::adapter::kSendTimeoutVariable, "300");
  StderrCapture err;
  TestServer server(2);
  std::string burst, want;
  for (int i = 0; i < 40000; ++i) {
    burst += gate_request(std::to_string(i)) + "\n";
    want += gate_answer(std::to_string(i)) + "\n";
  }
  RawConnection c("127.0.0.1", server.port(), 20000);
  const uint16_t peer = c.local_port();
  std::thread sender([&] {
    try {
      c.send_all(burst);
    } catch (const std::exception&) {
      // cut off: the answers read below come up short
    }
  });
  // Well within the time-out each time, but far less than the socket buffers hold: the
  // socket may not wake a writer for it.
  std::string got;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(100ms);
    got += c.read_some(64 << 10);
  }
  while (got.size() < want.size()) {
    const std::string more = c.read_some(1 << 20);
    if (more.empty()) break;
    got += more;
  }
  sender.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(err.text().find("127.0.0.1:" + std::to_string(peer)), std::string::npos) << err.text();
}

}  // namespace
}  // namespace kivo::testing
