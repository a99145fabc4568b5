// What every connection of one service shares: the budget for partially read lines, the send
// time-out and the host names a GET may carry. Fixed at start, except the budget's count.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kivo::adapter {

// A peer that never sends a line feed holds its line's storage; each connection is bounded, and
// this bounds them all together, so a few hundred such peers cannot take the machine's memory.
inline constexpr size_t kLineBudgetBytes = size_t{256} << 20;
// A peer that never reads would hold its answer for ever.
inline constexpr std::chrono::milliseconds kSendTimeout = std::chrono::seconds(60);

// Tests shrink the two bounds through these; a value that is not a positive number is ignored.
inline constexpr const char* kLineBudgetVariable = "KIVO_LINE_BUDGET_BYTES";
inline constexpr const char* kSendTimeoutVariable = "KIVO_SEND_TIMEOUT_MS";

// Bytes of line storage held by all connections together. Its count changes under a const
// reference, as a lock's state does: the limits around it are fixed.
class LineBudget {
 public:
  explicit LineBudget(size_t limit) : limit_(limit) {}

  // Takes as many bytes as fit under the limit, at most `most`; 0 (and nothing taken) when not
  // even `least` fit.
  size_t reserve(size_t least, size_t most) const {
    size_t used = used_.load(std::memory_order_relaxed);
    size_t take = 0;
    do {
      const size_t room = limit_ - used;
      if (room < least) return 0;
      take = std::min(most, room);
    } while (!used_.compare_exchange_weak(used, used + take, std::memory_order_relaxed));
    return take;
  }
  void release(size_t n) const { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  mutable std::atomic<size_t> used_{0};
};

struct ConnectionLimits {
  ConnectionLimits(std::string host, std::chrono::milliseconds timeout, size_t budget);

  // The host part of the listen address when it is a name; empty when it is an address literal.
  std::string own_host;
  std::chrono::milliseconds send_timeout;
  LineBudget line_budget;
  // The refusal when the budget is full: "buffered request lines exceed N bytes".
  std::string over_budget;
  // The failure of a write that stalled: "write made no progress for N ms".
  std::string send_stalled;
};

// The limits for a service whose listen address has own_host as its host name.
std::shared_ptr<ConnectionLimits> connection_limits_from_environment(std::string own_host);

}  // namespace kivo::adapter
