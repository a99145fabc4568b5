// The bounds every connection of one service shares, read once when the service starts.
#include "connection_limits.hpp"

#include <cerrno>
#include <cstdlib>

namespace kivo::adapter {
namespace {

inline constexpr std::string_view kOverBudgetPrefix = "buffered request lines exceed ";
inline constexpr std::string_view kSendStalledPrefix = "write made no progress for ";

// A positive decimal number in the variable, else fallback.
unsigned long long positive_from_environment(const char* variable, unsigned long long fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || *text == '-') return fallback;
  return value;
}

}  // namespace

ConnectionLimits::ConnectionLimits(std::string host, std::chrono::milliseconds timeout,
                                   size_t budget)
    : own_host(std::move(host)),
      send_timeout(timeout),
      line_budget(budget),
      over_budget(std::string(kOverBudgetPrefix) + std::to_string(budget) + " bytes"),
      send_stalled(std::string(kSendStalledPrefix) + std::to_string(timeout.count()) + " ms") {}

std::shared_ptr<ConnectionLimits> connection_limits_from_environment(std::string own_host) {
  const size_t budget = positive_from_environment(kLineBudgetVariable, kLineBudgetBytes);
  const auto timeout = std::chrono::milliseconds(
      positive_from_environment(kSendTimeoutVariable, kSendTimeout.count()));
  return std::make_shared<ConnectionLimits>(std::move(own_host), timeout, budget);
}

}  // namespace kivo::adapter
