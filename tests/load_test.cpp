// The service under load: hundreds of connections, each pipelining a long mixed burst, driven
// from one thread with non-blocking sockets so that every thread in this process belongs to
// the service. Every request is answered exactly once, in order, with its request_id; the
// service starts no thread per connection; peers that vanish mid-burst touch nobody else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kivo/json.hpp"
#include "kivo/json_reader.hpp"
#include "tcp_client.hpp"
#include "temp_dir.hpp"

namespace kivo {
namespace {

using kivo::testing::Client;
using kivo::testing::envelope;
using kivo::testing::TempDir;
using kivo::testing::TestServer;

constexpr size_t kConnections = 200;
constexpr size_t kRequestsPerConnection = 500;
constexpr auto kDeadline = std::chrono::seconds(240);

size_t thread_count() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++n;
  }
  return n;
}

// What one answer must carry.
struct Expected {
  std::string request_id;
  std::string code;       // empty: a success
  size_t repo_files = 0;  // repo.map: the number of files in its map
};

// The mix, chosen per line from the connection and request numbers so that neighbouring
// connections are at different actions at the same moment. The actions that walk a tree
// come less often than the cheap ones, so that the test stays quick in sanitizer builds.
enum class Kind { Health, Activate, Warmup, RepoMap, BadLine, BadVersion, BadAction, Blank };
// clang-format off
constexpr Kind kMix[] = {Kind::Health,     Kind::Activate,   Kind::BadLine,    Kind::BadVersion,
                         Kind::Warmup,     Kind::BadAction,  Kind::Activate,   Kind::Blank,
                         Kind::BadLine,    Kind::RepoMap,    Kind::BadVersion, Kind::Activate,
                         Kind::BadAction,  Kind::Health,     Kind::BadLine,    Kind::BadVersion};
// clang-format on

struct Line {
  std::string text;
  std::optional<Expected> answer;  // none for a blank line, which gets no answer
};

Line request_line(size_t conn, size_t i, const std::string& root) {
  const std::string id = "c" + std::to_string(conn) + "-" + std::to_string(i);
  const std::string session = "s" + std::to_string(conn);
  auto env = [&](std::string_view action, Json payload) {
    return envelope(action, std::move(payload), session, "t" + std::to_string(conn), id);
  };
  switch (kMix[(i * 5 + conn) % std::size(kMix)]) {
    case Kind::Health:
      return {to_json_text(env("system.health", Json::object())), Expected{id, ""}};
    case Kind::Activate:
      return {to_json_text(env("project.activate", {{"path", root}})), Expected{id, ""}};
    case Kind::Warmup:
      return {to_json_text(env("system.warmup", {{"project_root", root}})), Expected{id, ""}};
    case Kind::RepoMap:
      return {to_json_text(env("repo.map", {{"path", root}})), Expected{id, "", 2}};
    case Kind::BadLine:
      return {"{\"version\":\"v0\",\"request_id\":\"" + id + "\" not json",
              Expected{"unknown", "COMMON_BAD_REQUEST"}};
    case Kind::BadVersion: {
      Json e = env("system.health", Json::object());
      e["version"] = "v9";
      return {to_json_text(e), Expected{id, "COMMON_BAD_REQUEST"}};
    }
    case Kind::BadAction:
      return {to_json_text(env("System.Health", Json::object())),
              Expected{id, "ADAPTER_ROUTE_FAILED"}};
    case Kind::Blank:
      break;
  }
  return {" \t\r", std::nullopt};
}

// How a connection ends.
enum class Ending {
  Complete,          // sends everything, shuts down its sending side, reads to the end
  CloseMidBurst,     // closes after reading some answers, with answers still unread
  ResetMidBurst,     // the same with a reset (SO_LINGER 0)
  CloseInsideALine,  // sends its burst and half a line more, then closes unread
};

struct Connection {
  int fd = -1;
  Ending ending = Ending::Complete;
  std::string out;
  size_t sent = 0;
  std::string in;
  std::vector<Expected> expected;
  size_t answered = 0;
  size_t quit_after = 0;  // answers read before a mid-burst ending
  bool write_shut = false;
  bool done = false;
  std::string failure;  // first problem seen on this connection
};

int connect_nonblocking(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The envelope's keys come in a fixed order, so most of an answer is checked on its text; only
// the repository maps are parsed, which keeps this one client thread ahead of the service.
std::string answer_problem(const Expected& want, std::string_view line) {
  const std::string head =
      R"({"version":"v0","request_id":")" + want.request_id + R"(","trace_id":")";
  if (!line.starts_with(head)) return "request_id";
  const std::string status =
      want.code.empty() ? std::string(R"(","status":"ok","data":)")
                        : R"(","status":"error","data":null,"error":{"code":")" + want.code + "\"";
  if (line.find(status, head.size()) == std::string_view::npos) return "status or code";
  if (want.repo_files) {
    auto parsed = parse_json_document(line);
    if (!parsed || parsed.value()["data"]["files"].size() != want.repo_files) return "files";
  }
  return "";
}

void check_answer(Connection& c, std::string_view line) {
  if (c.answered >= c.expected.size()) {
    c.failure = "an answer beyond the requests: " + std::string(line);
    return;
  }
  const Expected& want = c.expected[c.answered++];
  if (c.failure.empty()) {
    if (auto problem = answer_problem(want, line); !problem.empty())
      c.failure = "answer " + std::to_string(c.answered) + " (" + problem + ", expected " +
                  want.request_id + " " + want.code + "): " + std::string(line);
  }
}

void end_mid_burst(Connection& c) {
  if (c.ending == Ending::ResetMidBurst) {
    linger l{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(c.fd);
  c.fd = -1;
  c.done = true;
}

// Reads what is there, checking each whole answer line.
void pump_input(Connection& c) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      if (c.ending == Ending::Complete && c.answered != c.expected.size() && c.failure.empty())
        c.failure = "closed after " + std::to_string(c.answered) + " answers";
      if (!c.in.empty() && c.failure.empty()) c.failure = "unterminated answer: " + c.in;
      ::close(c.fd);
      c.fd = -1;
      c.done = true;
      return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = c.in.find('\n', start)) != std::string::npos; start = nl + 1) {
      check_answer(c, std::string_view(c.in).substr(start, nl - start));
      if (c.ending != Ending::Complete && c.answered == c.quit_after) {
        end_mid_burst(c);
        return;
      }
    }
    c.in.erase(0, start);
  }
}

void pump_output(Connection& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.failure = "send failed: " + std::string(std::strerror(errno));
      ::close(c.fd);
      c.fd = -1;
      c.done = true;
      return;
    }
    c.sent += static_cast<size_t>(n);
  }
  if (c.ending == Ending::CloseInsideALine) {
    end_mid_burst(c);
  } else if (!c.write_shut && c.ending == Ending::Complete) {
    ::shutdown(c.fd, SHUT_WR);
    c.write_shut = true;
  }
}

struct LoadResult {
  size_t most_threads = 0;
  bool timed_out = false;
};

// Runs every connection to its end from this one thread.
LoadResult drive(std::vector<Connection>& conns) {
  LoadResult result;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::vector<pollfd> fds;
  std::vector<Connection*> owners;
  for (size_t round = 0;; ++round) {
    fds.clear();
    owners.clear();
    for (auto& c : conns) {
      if (c.done) continue;
      short events = POLLIN;
      if (c.sent < c.out.size()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
      owners.push_back(&c);
    }
    if (fds.empty()) return result;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      return result;
    }
    if (round % 64 == 0) result.most_threads = std::max(result.most_threads, thread_count());
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return result;
    for (size_t i = 0; i < fds.size(); ++i) {
      Connection& c = *owners[i];
      if (fds[i].revents & POLLOUT) pump_output(c);
      if (!c.done && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) pump_input(c);
    }
  }
}

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("src/A.java", "public class A {\n  public void run() {\n  }\n}\n");
    tree_.write("src/b/B.java", "interface B {\n  int size(int x) {\n}\n");
    tree_.write("notes.txt", "class NotJava {\n");
  }

  // A connection with its whole burst prepared.
  Connection prepare(uint16_t port, size_t index, Ending ending) {
    Connection c;
    c.ending = ending;
    c.fd = connect_nonblocking(port);
    for (size_t i = 0; c.expected.size() < kRequestsPerConnection; ++i) {
      Line line = request_line(index, i, tree_.path());
      c.out += line.text;
      c.out += '\n';
      if (line.answer) c.expected.push_back(std::move(*line.answer));
    }
    if (ending == Ending::CloseInsideALine) {
      c.out += R"({"version":"v0","request_id":"cut)";
      c.quit_after = c.expected.size() + 1;  // never reached by answers
    } else {
      c.quit_after = 20 + index % 100;
    }
    return c;
  }

  TempDir tree_;
};

TEST_F(Load, ManyPipelinedConnectionsEachGetEveryAnswerOnceInOrder) {
  TestServer server(8);
  Client warm(server.port());  // the service's threads are all up once it answers
  ASSERT_EQ(warm.request(envelope("system.health", Json::object()))["status"], "ok");
  const size_t service_threads = thread_count();

  // The complete connections, with an eighth as many that vanish in mid-burst among them.
  std::vector<Connection> conns;
  const Ending quitters[] = {Ending::CloseMidBurst, Ending::ResetMidBurst,
                             Ending::CloseInsideALine};
  for (size_t i = 0; i < kConnections; ++i) {
    conns.push_back(prepare(server.port(), i, Ending::Complete));
    if (i % 8 == 0) conns.push_back(prepare(server.port(), 1000 + i, quitters[(i / 8) % 3]));
  }
  for (const auto& c : conns) ASSERT_GE(c.fd, 0) << "connect failed";

  const auto started = std::chrono::steady_clock::now();
  const LoadResult result = drive(conns);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.timed_out);

  size_t complete = 0, answers = 0;
  for (const auto& c : conns) {
    // Those that left early had their answers right up to then.
    EXPECT_EQ(c.failure, "") << "connection " << (&c - conns.data());
    if (c.ending != Ending::Complete) continue;
    ++complete;
    answers += c.answered;
    EXPECT_EQ(c.answered, kRequestsPerConnection);
  }
  EXPECT_EQ(complete, kConnections);
  EXPECT_EQ(answers, kConnections * kRequestsPerConnection);
  // Hundreds of connections, and not one thread more than the service had with one.
  EXPECT_LE(result.most_threads, service_threads);
  EXPECT_GE(result.most_threads, 1u);

  // The service is whole afterwards: the first connection still answers, and so does a new one.
  EXPECT_EQ(warm.request(envelope("system.health", Json::object()))["status"], "ok");
  Client after(server.port());
  EXPECT_EQ(after.request(envelope("system.health", Json::object()))["status"], "ok");
  std::printf("load: %zu answers on %zu connections in %.2f s\n", answers, conns.size(),
              std::chrono::duration<double>(took).count());
}

}  // namespace
}  // namespace kivo
