// One connection: newline-delimited request envelopes, or one HTTP GET, answered in order.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "connection_limits.hpp"
#include "service_state.hpp"

namespace kivo::adapter {

inline constexpr size_t kReadBufferBytes = 8192;
// A request line may carry a whole file for patch.apply, so the bound is generous; it exists
// so that a peer that never sends a line feed cannot grow one connection's memory for ever.
inline constexpr size_t kMaxRequestLineBytes = size_t{64} << 20;
// Header lines are skipped unread; no real client sends one anywhere near this long.
inline constexpr size_t kMaxHeaderLineBytes = size_t{64} << 10;

inline constexpr std::string_view kRequestLineTooLong = "line exceeds 67108864 bytes";
inline constexpr std::string_view kHeaderLineTooLong = "header line exceeds 65536 bytes";
inline constexpr std::string_view kInvalidJsonRequest = "invalid json request: ";
inline constexpr std::string_view kConnectionErrorFrom = "connection error from ";

// Serves the connection until its input ends, a GET has been answered, or it fails; a failure
// closes the socket and then queues the connection error line naming peer. Never throws. The
// task must run on a strand of its own: its waits race a timer. state belongs to the service
// and outlives every connection.
asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, std::string peer,
                                        std::shared_ptr<const ConnectionLimits> limits,
                                        ServiceState& state);

}  // namespace kivo::adapter
