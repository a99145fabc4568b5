// The request-envelope reader on typical and large lines, and request round trips over
// loopback against the service and against a bare echo server on the same runtime shape
// (the anchor: the ratio shows what the service costs beyond moving the bytes).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "request_envelope.hpp"
#include "server.hpp"

namespace {

using asio::ip::tcp;

// ---------------------------------------------------------------- envelope reader

std::string typical_line() {
  return R"({"version":"v0","request_id":"req-000123","trace_id":"trace-7f3a9c","session_id":"s-42",)"
         R"("source":"client","target":"kivo","action":"symbol.lookup.fuzzy","payload":{"path":)"
         R"("/work/projects/shop/src/main/java","query":"OrderServ","limit":20},"meta":{"ts":)"
         R"(1712345678901,"client":"cli/1.2.3"}})";
}

// A patch-sized line: a 1 MiB replacement text with escapes, plus a wide nested payload.
std::string large_line() {
  std::string text;
  while (text.size() < (1u << 20)) text += R"(    public void run() {\n\t\"x\" \\ y\u00e9 }\n)";
  std::string items;
  for (int i = 0; i < 5000; ++i) {
    if (i) items += ',';
    items += R"({"file":"src/F)" + std::to_string(i) + R"(.java","line":)" + std::to_string(i) +
             R"(,"tags":["a","b",1.5e3,null,true]})";
  }
  return R"({"version":"v0","request_id":"r","trace_id":"t","source":"s","target":"k",)"
         R"("action":"patch.apply","payload":{"path":"/p/A.java","search":"old","replace":")" +
         text + R"(","items":[)" + items + R"(]},"meta":{"ignored":[[[[{"deep":1}]]]]}})";
}

void read_envelopes(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto read = kivo::adapter::deserialize_request_envelope(line);
    if (!read) {
      state.SkipWithError(read.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}

void BM_ReadEnvelopeTypical(benchmark::State& state) { read_envelopes(state, typical_line()); }
void BM_ReadEnvelopeLarge(benchmark::State& state) { read_envelopes(state, large_line()); }
BENCHMARK(BM_ReadEnvelopeTypical);
BENCHMARK(BM_ReadEnvelopeLarge);

// ---------------------------------------------------------------- echo anchor

// Same shape as the service: one context, a worker per processor, one coroutine per
// connection, an 8192-byte buffer, one write for the lines of each read. It answers each line
// with itself, so the ratio to it is what reading, routing and writing an envelope costs.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  // The service's I/O pattern: try the call, wait for readiness only when it would block.
  static asio::awaitable<void> serve(tcp::socket s) {
    s.non_blocking(true);
    std::vector<char> buf(8192);
    std::string pending;
    for (;;) {
      asio::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        co_await s.async_wait(tcp::socket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        continue;
      }
      if (ec) co_return;
      // Whole lines go back now, together; a partial last line waits for the rest of it.
      const char* const begin = buf.data();
      const auto* nl = static_cast<const char*>(::memrchr(begin, '\n', n));
      if (nl == nullptr) {
        pending.append(begin, n);
        continue;
      }
      pending.append(begin, nl + 1);
      if (!co_await write_all(s, pending)) co_return;
      pending.assign(nl + 1, begin + n);
    }
  }

  static asio::awaitable<bool> write_all(tcp::socket& s, std::string_view bytes) {
    while (!bytes.empty()) {
      asio::error_code ec;
      const size_t n = s.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec == asio::error::would_block) {
        co_await s.async_wait(tcp::socket::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        continue;
      }
      if (ec) co_return false;
      bytes.remove_prefix(n);
    }
    co_return true;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;  // run for the life of the benchmark process
};

// ---------------------------------------------------------------- round trips

uint16_t service_port() {
  static auto service = [] {
    auto started = kivo::adapter::start_adapter_service("127.0.0.1:0");
    if (!started) throw std::runtime_error(started.error().display());
    return std::move(started.value());
  }();
  return service->port();
}

uint16_t echo_port() {
  static auto* echo = new EchoServer();
  return echo->port();
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect failed");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// An envelope that goes through the reader, the gate and the router's unknown-action answer.
const std::string kRequest =
    R"({"version":"v0","request_id":"bench-1","trace_id":"t","source":"bench","target":"kivo",)"
    R"("action":"bench.none","payload":{"k":1}})"
    "\n";
// The capability listing: the biggest answer that needs no disk.
const std::string kHealthRequest =
    R"({"version":"v0","request_id":"bench-1","trace_id":"t","source":"bench","target":"kivo",)"
    R"("action":"system.health","payload":{}})"
    "\n";

// Sends depth requests at once, then reads until depth answers have come back; rounds times.
void client_rounds(uint16_t port, const std::string& request, int depth, int rounds) {
  const int fd = connect_loopback(port);
  std::string burst;
  for (int i = 0; i < depth; ++i) burst += request;
  std::vector<char> buf(1 << 16);
  for (int r = 0; r < rounds; ++r) {
    size_t off = 0;
    while (off < burst.size()) {
      const ssize_t n = ::send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<size_t>(n);
    }
    int lines = 0;
    while (lines < depth) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) throw std::runtime_error("recv failed");
      // memchr, not a byte loop: with 2.8 kB answers the count was the client's main cost.
      const char* p = buf.data();
      const char* const end = p + n;
      while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
        ++lines;
        ++p;
      }
    }
  }
  ::close(fd);
}

// args: connections, pipeline depth. One timed iteration over a fixed number of answers.
void round_trips(benchmark::State& state, uint16_t port, const std::string& request = kRequest) {
  const int connections = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const int total = connections == 1 && depth == 1 ? 30000 : 200000;
  const int rounds = std::max(1, total / (connections * depth));
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c)
      clients.emplace_back([&] { client_rounds(port, request, depth, rounds); });
    for (auto& t : clients) t.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(took.count());
    state.counters["answers_per_s"] =
        static_cast<double>(connections) * depth * rounds / took.count();
  }
}

void BM_RoundTripService(benchmark::State& state) { round_trips(state, service_port()); }
void BM_RoundTripEcho(benchmark::State& state) { round_trips(state, echo_port()); }
void BM_RoundTripHealth(benchmark::State& state) {
  round_trips(state, service_port(), kHealthRequest);
}

void round_trip_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"conns", "depth"});
  for (int c : {1, 64})
    for (int d : {1, 16}) b->Args({c, d});
  b->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}
BENCHMARK(BM_RoundTripEcho)->Apply(round_trip_args);
BENCHMARK(BM_RoundTripService)->Apply(round_trip_args);
BENCHMARK(BM_RoundTripHealth)->Apply(round_trip_args);

}  // namespace

BENCHMARK_MAIN();
