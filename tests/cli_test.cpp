// The built binary as a parent process sees it: banner, fatal error line, exit statuses,
// and that nothing a client does can end the process.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net_probe.hpp"

extern char** environ;

namespace kivo::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_SANITIZED_BUILD 1
#endif
#endif

// The undefined-behaviour checker probes memory through a pipe when it checks a virtual call;
// in a process with no descriptor left that probe fails and it aborts on a sound call. So a
// descriptor-starved child can only be observed in a plain build.
#if defined(KIVO_SANITIZED_BUILD)
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "the sanitizers need descriptors of their own"
#else
#define SKIP_WHEN_SANITIZED() (void)0
#endif

struct Launch {
  std::optional<std::string> address;  // none: the variable is unset
  rlim_t open_files = 0;               // 0: inherited limit
  rlim_t open_files_hard = 0;          // 0: the same as open_files
  int stdout_fd = -2;                  // -2: a pipe we read; -1: closed; else this descriptor
};

// A running kivo_adapter child; killed and reaped when this goes away.
class Child {
 public:
  explicit Child(const Launch& launch) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "KIVO_ADAPTER_ADDR=", 18) != 0) env.emplace_back(*e);
    if (launch.address) env.push_back("KIVO_ADAPTER_ADDR=" + *launch.address);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(KIVO_ADAPTER_BINARY), nullptr};

    int out[2] = {-1, -1}, err[2];
    if (launch.stdout_fd == -2 && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (launch.stdout_fd == -2) {
        ::dup2(out[1], 1);
      } else if (launch.stdout_fd == -1) {
        ::close(1);
      } else {
        ::dup2(launch.stdout_fd, 1);
      }
      ::dup2(err[1], 2);
      if (::fcntl(0, F_GETFD) < 0) ::open("/dev/null", O_RDONLY);  // keep 0 taken
      ::close_range(3, ~0u, 0);  // nothing of ours leaks into the child's descriptor count
      if (launch.open_files) {
        rlimit lim{launch.open_files,
                   launch.open_files_hard ? launch.open_files_hard : launch.open_files};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    if (launch.stdout_fd == -2) {
      ::close(out[1]);
      out_ = out[0];
    }
    ::close(err[1]);
    err_ = err[0];
  }

  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Reads standard output up to and including the first line feed.
  std::string stdout_line(std::chrono::milliseconds timeout = 20s) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      char c;
      if (!wait_readable(out_, timeout) || ::read(out_, &c, 1) != 1) break;
      line.push_back(c);
    }
    return line;
  }

  // Whatever is on the stream until its end.
  static std::string drain(int fd, std::chrono::milliseconds timeout = 20s) {
    std::string all;
    char buf[4096];
    while (fd >= 0 && wait_readable(fd, timeout)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }

  std::string stdout_rest() { return drain(out_, 200ms); }
  std::string stderr_all() { return drain(err_); }

  // Waits for the child's end; its exit status, or -1 on a signal or the time-out.
  int exit_status(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

  pid_t pid() const { return pid_; }
  int stderr_fd() const { return err_; }

  bool running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // The port of the child's listening socket, found through /proc (the banner shows port 0).
  uint16_t listening_port() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto port = find_listening_port()) return *port;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("no listening socket");
  }

 private:
  static bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  std::optional<uint16_t> find_listening_port() {
    std::vector<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid_) + "/fd";
    if (DIR* d = ::opendir(fd_dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        char target[256];
        const std::string link = fd_dir + "/" + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string t(target, static_cast<size_t>(n));
        if (t.starts_with("socket:[")) inodes.push_back(t.substr(8, t.size() - 9));
      }
      ::closedir(d);
    }
    for (const char* table : {"tcp", "tcp6"}) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/net/" + table);
      std::string line;
      std::getline(in, line);  // header
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >>
            timeout >> inode;
        if (state != "0A") continue;  // LISTEN
        for (const auto& mine : inodes)
          if (mine == inode)
            return static_cast<uint16_t>(
                std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
};

std::string request(std::string_view id) { return gate_request(id); }
std::string answer(std::string_view id) { return gate_answer(id); }

TEST(Binary, BannerShowsTheConfiguredTextAndTheServiceAnswers) {
  Child child({.address = "127.0.0.1:0"});
  EXPECT_EQ(child.stdout_line(), "kivo_adapter listening on 127.0.0.1:0\n");
  RawConnection c("127.0.0.1", child.listening_port());
  c.send_all(request("1") + "\n");
  EXPECT_EQ(c.read_line(), answer("1"));
  // The banner is all the service ever writes to standard output.
  EXPECT_EQ(child.stdout_rest(), "");
  EXPECT_TRUE(child.running());
}

TEST(Binary, FatalErrorLineAndStatusOne) {
  struct Case {
    std::string address;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {"", "Error: invalid socket address\n"},
      {"localhost", "Error: invalid socket address\n"},
      {"127.0.0.1:70000", "Error: invalid port value\n"},
      {"localhost:65536", "Error: invalid port value\n"},
  };
  for (const auto& c : cases) {
    Child child({.address = c.address});
    EXPECT_EQ(child.exit_status(), 1) << c.address;
    EXPECT_EQ(child.stderr_all(), c.stderr_text) << c.address;
    EXPECT_EQ(child.stdout_rest(), "") << c.address;  // no banner
  }
}

TEST(Binary, APortThatIsHeldFailsWithTheSystemText) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);

  Child child({.address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
  EXPECT_EQ(child.exit_status(), 1);
  EXPECT_EQ(child.stderr_all(), "Error: Address already in use (os error 98)\n");
  EXPECT_EQ(child.stdout_rest(), "");
  ::close(holder);
}

TEST(Binary, ABannerThatCannotBeWrittenIsStatus101) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);  // nobody will ever read the banner
  Child child({.address = "127.0.0.1:0", .stdout_fd = p[1]});
  ::close(p[1]);
  EXPECT_EQ(child.exit_status(), 101);
  EXPECT_EQ(child.stderr_all(), "failed printing to stdout: Broken pipe (os error 32)\n");
}

TEST(Binary, WithoutAnyStandardOutputTheServiceStillRuns) {
  Child child({.address = "127.0.0.1:0", .stdout_fd = -1});
  RawConnection c("127.0.0.1", child.listening_port());
  c.send_all(request("quiet") + "\n");
  EXPECT_EQ(c.read_line(), answer("quiet"));
  EXPECT_TRUE(child.running());
}

TEST(Binary, ARuntimeThatCannotBeBuiltIsStatus101) {
  SKIP_WHEN_SANITIZED();
  // Standard input, output and error, and one for the loader to open libraries with: the
  // I/O facility needs more than the one that is left.
  Child child({.address = "127.0.0.1:0", .open_files = 4});
  EXPECT_EQ(child.exit_status(), 101);
  EXPECT_EQ(child.stderr_all(), "Failed building the Runtime: Too many open files (os error 24)\n");
  EXPECT_EQ(child.stdout_rest(), "");
}

TEST(Binary, AVanishingClientEndsOnlyItsOwnConnection) {
  Child child({.address = "127.0.0.1:0"});
  ASSERT_EQ(child.stdout_line(), "kivo_adapter listening on 127.0.0.1:0\n");
  const uint16_t port = child.listening_port();

  std::string burst;
  for (int i = 0; i < 40000; ++i) burst += request(std::to_string(i)) + "\n";
  for (int round = 0; round < 3; ++round) {
    RawConnection vanishing("127.0.0.1", port, 500);
    try {
      vanishing.send_all(burst);
    } catch (const std::exception&) {
      // the service stopped reading because we do not: just what we want
    }
    vanishing.reset();
  }
  RawConnection after("127.0.0.1", port);
  after.send_all(request("after") + "\n");
  EXPECT_EQ(after.read_line(), answer("after"));
  EXPECT_TRUE(child.running());
}

TEST(Binary, RunningOutOfDescriptorsDoesNotEndTheService) {
  SKIP_WHEN_SANITIZED();
  // A low descriptor limit in the child; our own side has plenty.
  Child child({.address = "127.0.0.1:0", .open_files = 32});
  ASSERT_EQ(child.stdout_line(), "kivo_adapter listening on 127.0.0.1:0\n");
  const uint16_t port = child.listening_port();
  {
    std::vector<std::unique_ptr<RawConnection>> crowd;
    for (int i = 0; i < 60; ++i)
      crowd.push_back(std::make_unique<RawConnection>("127.0.0.1", port, 2000));
    // The first ones are served; the service is out of descriptors for the rest.
    crowd.front()->send_all(request("first") + "\n");
    EXPECT_EQ(crowd.front()->read_line(), answer("first"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(child.running()) << child.stderr_all();
  }
  // Once the crowd is gone, new connections are served again.
  RawConnection later("127.0.0.1", port);
  later.send_all(request("later") + "\n");
  EXPECT_EQ(later.read_line(), answer("later"));
  EXPECT_TRUE(child.running());
}

TEST(Binary, RaisesItsDescriptorLimitToTheHardLimit) {
  Child child({.address = "127.0.0.1:0", .open_files = 256, .open_files_hard = 4096});
  ASSERT_EQ(child.stdout_line(), "kivo_adapter listening on 127.0.0.1:0\n");
  std::ifstream limits("/proc/" + std::to_string(child.pid()) + "/limits");
  std::string line, found;
  while (std::getline(limits, line))
    if (line.starts_with("Max open files")) found = line;
  std::istringstream fields(found.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "4096") << found;
  EXPECT_EQ(hard, "4096") << found;

  // More idle connections than the soft limit it was started with, and every one is served.
  const uint16_t port = child.listening_port();
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 300; ++i)
    crowd.push_back(std::make_unique<RawConnection>("127.0.0.1", port, 5000));
  for (size_t i = 0; i < crowd.size(); ++i) {
    crowd[i]->send_all(request(std::to_string(i)) + "\n");
    ASSERT_EQ(crowd[i]->read_line(), answer(std::to_string(i))) << i;
  }
}

// The texts on fd within timeout, appended to text until stop(text) holds.
template <typename Stop>
void read_until(int fd, std::string& text, std::chrono::milliseconds timeout, Stop stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (!stop(text) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    text.append(buf, static_cast<size_t>(n));
  }
}

TEST(Binary, AStandardErrorThatNobodyReadsHoldsUpNoWorker) {
  // Standard error is a pipe that is not read until the end: its buffer fills after a few
  // hundred error lines.
  Child child({.address = "127.0.0.1:0"});
  ASSERT_EQ(child.stdout_line(), "kivo_adapter listening on 127.0.0.1:0\n");
  const uint16_t port = child.listening_port();

  constexpr int kBadConnections = 3000;
  constexpr int kThreads = 10;
  std::atomic<bool> stuck{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < kBadConnections / kThreads && !stuck; ++i) {
        try {
          RawConnection c("127.0.0.1", port, 2000);
          c.send_all("\xFF\n");
          c.read_all();
        } catch (const std::exception&) {
          stuck = true;  // the service stopped reading: no point in going on
        }
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_FALSE(stuck.load());

  const auto started = std::chrono::steady_clock::now();
  RawConnection health("127.0.0.1", port, 5000);
  health.send_all(R"({"version":"v0","request_id":"h","trace_id":"t","source":"s","target":"k",)"
                  R"("action":"system.health","payload":{}})"
                  "\n");
  bool ok = false;
  const std::string answered = health.read_line(&ok);
  ASSERT_TRUE(ok) << "system.health got no answer";
  EXPECT_NE(answered.find(R"("status":"ok")"), std::string::npos) << answered;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Once the pipe is read, every bad connection shows: as its own line, or in a count of the
  // lines that were dropped while the pipe was full.
  const std::string error_end = ": stream did not contain valid UTF-8";
  struct Tally {
    size_t lines = 0, dropped = 0, counts = 0, other = 0;
  };
  const auto tally = [&](const std::string& text) {
    Tally out;
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));  // whole lines only
    std::string line;
    while (std::getline(in, line)) {
      const size_t n = line.find_first_not_of("0123456789");
      if (line.starts_with("connection error from 127.0.0.1:") && line.ends_with(error_end)) {
        ++out.lines;
      } else if (n > 0 && n != std::string::npos && line.substr(n) == " error lines dropped") {
        out.dropped += std::stoul(line);
        ++out.counts;
      } else {
        ++out.other;
      }
    }
    return out;
  };
  std::string text;
  read_until(child.stderr_fd(), text, 20s, [&](const std::string& t) {
    const Tally got = tally(t);
    return got.lines + got.dropped >= kBadConnections;
  });
  const Tally got = tally(text);
  EXPECT_EQ(got.lines + got.dropped, static_cast<size_t>(kBadConnections));
  EXPECT_GE(got.counts, 1u) << "the pipe never filled";
  EXPECT_EQ(got.other, 0u) << text;

  // And with the pipe read, a new error line comes through at once.
  RawConnection late("127.0.0.1", port, 5000);
  const uint16_t peer = late.local_port();
  late.send_all("\xFF\n");
  late.read_all();
  const std::string want =
      "connection error from 127.0.0.1:" + std::to_string(peer) + error_end + "\n";
  std::string more;
  read_until(child.stderr_fd(), more, 5s, [&](const std::string& t) { return t == want; });
  EXPECT_EQ(more, want);
  EXPECT_TRUE(child.running());
}

}  // namespace
}  // namespace kivo::testing
