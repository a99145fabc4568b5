// The listener: bind the configured address, then accept for ever, one detached task per
// connection on the worker pool. The accepting thread never serves a connection.
#include "server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "io_error.hpp"
#include "kivo/os_error.hpp"
#include "listen_address.hpp"
#include "std_streams.hpp"

namespace kivo::adapter {
namespace {

using asio::ip::tcp;

inline constexpr int kListenBacklog = 128;
inline constexpr int kExitServiceFailed = 1;
inline constexpr int kExitPanic = 101;
inline constexpr std::string_view kRuntimeBuildFailed = "Failed building the Runtime";
inline constexpr std::string_view kPrintFailed = "failed printing to stdout";
inline constexpr std::string_view kFatalPrefix = "Error: ";
// Out of descriptors or buffers: connections that close give them back, so wait and go on.
inline constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// A peer that vanishes mid-answer must end only its own connection, not the process.
void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

// Started without a standard stream, the process would hand that number to its first socket
// and then write the banner or error lines into a client's connection. /dev/null holds the
// place instead, so such output goes nowhere.
void hold_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// Each connection holds a descriptor; the common soft limit of 1024 would let a few hundred idle
// peers lock every new client out, while the hard limit is what the system allows us.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);  // the old limit still serves
}

std::string exception_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e); se && holds_errno(se->code()))
    return io_error_text(se->code());
  return e.what();
}

// Errors that belong to the one connection being accepted (Linux reports a new socket's
// pending network error through accept): the listener itself is fine.
bool is_connection_accept_error(const asio::error_code& ec) {
  if (!holds_errno(ec)) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool is_resource_exhaustion(const asio::error_code& ec) {
  if (!holds_errno(ec)) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

asio::awaitable<Error> accept_connections(tcp::acceptor& acceptor, asio::io_context& workers,
                                          std::shared_ptr<const ConnectionLimits> limits,
                                          ServiceState& state) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  for (;;) {
    tcp::endpoint peer;
    asio::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(
        workers, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (is_connection_accept_error(ec)) continue;
      if (is_resource_exhaustion(ec)) {
        backoff.expires_after(kAcceptBackoff);
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_return Error(io_error_text(ec));
    }
    asio::co_spawn(asio::make_strand(workers),
                   handle_connection(std::move(socket), endpoint_text(peer), limits, state),
                   asio::detached);
  }
}

// Asio creates a context's reactor (and its descriptors) on first use; a timer forces it, so
// that a runtime that cannot be built fails here rather than at the bind.
void start_io_facility(asio::io_context& io) { asio::steady_timer force(io); }

// The threads that run every connection task, and with them all request handling.
class WorkerPool {
 public:
  // Throws std::system_error when the I/O facility or a thread cannot be created.
  explicit WorkerPool(size_t threads) : work_(asio::make_work_guard(io_)) {
    start_io_facility(io_);
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    try {
      for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  asio::io_context& context() { return io_; }

  // Every task stops at its next wait; a worker inside a request finishes it first.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        // Connection tasks catch their own; this is a last guard that keeps the worker.
        report_error_line(std::string("worker panicked: ") + e.what());
      } catch (...) {
        report_error_line("worker panicked");
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

class Service final : public AdapterService {
 public:
  explicit Service(size_t workers) : pool_(workers), accept_io_(1) {
    start_io_facility(accept_io_);
    start_error_line_writer();
  }
  ~Service() override { stop(); }

  Status bind(std::string_view address) {
    auto candidates = resolve_listen_address(address);
    if (!candidates) return fail(std::move(candidates).error());
    if (candidates->empty()) return fail(std::string(kNoAddressResolved));
    asio::error_code last;
    for (const tcp::endpoint& endpoint : *candidates) {
      // Deliberately no SO_REUSEADDR: a port that another socket holds must fail here.
      tcp::acceptor acceptor(accept_io_);
      asio::error_code ec;
      acceptor.open(endpoint.protocol(), ec);
      if (!ec) acceptor.bind(endpoint, ec);
      if (!ec) acceptor.listen(kListenBacklog, ec);
      tcp::endpoint bound;
      if (!ec) bound = acceptor.local_endpoint(ec);
      if (!ec) {
        port_ = bound.port();
        acceptor_.emplace(std::move(acceptor));
        limits_ = connection_limits_from_environment(listen_host_name(address));
        return {};
      }
      last = ec;
    }
    return fail(io_error_text(last));
  }

  uint16_t port() const override { return port_; }

  // Runs the accept loop on the calling thread until it fails. An exception is a panic of
  // the caller and propagates.
  Error accept_here() {
    std::optional<Error> failure;
    std::exception_ptr thrown;
    asio::co_spawn(accept_io_, accept_connections(*acceptor_, pool_.context(), limits_, state_),
                   [&](std::exception_ptr e, Error error) {
                     thrown = e;
                     failure = std::move(error);
                   });
    accept_io_.run();
    if (thrown) std::rethrow_exception(thrown);
    return failure ? std::move(*failure) : Error("accept loop stopped");
  }

  void accept_in_background() {
    accept_thread_ = std::thread([this] {
      try {
        accept_failure_ = accept_here();
      } catch (const std::exception& e) {
        accept_failure_ = Error(e.what());
      }
    });
  }

  Error wait() override {
    if (accept_thread_.joinable()) accept_thread_.join();
    return accept_failure_;
  }

  void stop() {
    accept_io_.stop();
    if (accept_thread_.joinable()) accept_thread_.join();
    pool_.stop();
  }

 private:
  // Destroyed in reverse: the acceptor and its context go before the workers' sockets, and
  // the state only after every worker has stopped.
  ServiceState state_;
  WorkerPool pool_;
  asio::io_context accept_io_;
  std::optional<tcp::acceptor> acceptor_;
  std::shared_ptr<const ConnectionLimits> limits_;
  std::thread accept_thread_;
  Error accept_failure_;
  uint16_t port_ = 0;
};

// Lines still queued go first, so the last line is the one that says why the process ends.
void write_fatal(const Error& error) {
  flush_error_lines();
  std::string line(kFatalPrefix);
  line += error.display();
  (void)write_line(STDERR_FILENO, std::move(line));  // nothing left to tell if this fails
}

void write_panic(std::string message) {
  flush_error_lines();
  (void)write_line(STDERR_FILENO, std::move(message));
}

}  // namespace

Result<std::unique_ptr<AdapterService>> start_adapter_service(const std::string& listen_address,
                                                              size_t workers) {
  ignore_broken_pipes();
  std::unique_ptr<Service> service;
  try {
    service = std::make_unique<Service>(workers);
  } catch (const std::exception& e) {
    return fail(std::string(kRuntimeBuildFailed) + ": " + exception_text(e));
  }
  if (Status bound = service->bind(listen_address); !bound) return fail(bound.error());
  service->accept_in_background();
  return std::unique_ptr<AdapterService>(std::move(service));
}

int adapter_main() {
  hold_standard_descriptors();
  raise_descriptor_limit();
  ignore_broken_pipes();
  std::unique_ptr<Service> service;
  try {
    service = std::make_unique<Service>(0);
  } catch (const std::exception& e) {
    write_panic(std::string(kRuntimeBuildFailed) + ": " + exception_text(e));
    return kExitPanic;
  }
  try {
    const std::string address = listen_address_text(std::getenv(kListenAddressVariable));
    if (Status bound = service->bind(address); !bound) {
      service->stop();
      write_fatal(bound.error());
      return kExitServiceFailed;
    }
    // Only after the bind: a parent may take the banner as the sign that the port is open.
    if (const int err = write_line(STDOUT_FILENO, std::string(kBannerPrefix) + address); err != 0) {
      write_panic(std::string(kPrintFailed) + ": " + os_error_text(err));
      return kExitPanic;
    }
    Error failure = service->accept_here();
    service->stop();
    write_fatal(failure);
    return kExitServiceFailed;
  } catch (const std::exception& e) {
    write_panic(std::string("main thread panicked: ") + e.what());
    return kExitPanic;
  }
}

}  // namespace kivo::adapter
