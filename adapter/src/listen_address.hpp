// Where the service listens: the configured text, and the candidate addresses it names.
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/result.hpp"

namespace kivo::adapter {

inline constexpr const char* kListenAddressVariable = "KIVO_ADAPTER_ADDR";
inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:8787";

inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address";
inline constexpr std::string_view kInvalidPortValue = "invalid port value";
inline constexpr std::string_view kNoAddressResolved = "could not resolve to any address";

// The variable's value as it stands (not trimmed) when it is set and valid UTF-8; the default
// otherwise. env_value is what getenv returned.
std::string listen_address_text(const char* env_value);

// A literal "a.b.c.d:port" or "[v6]:port" is its own only candidate; any other text is split at
// its last ":" and the host goes through the system resolver, candidates in its order.
Result<std::vector<asio::ip::tcp::endpoint>> resolve_listen_address(std::string_view text);

// The host part of a listen address that goes through the resolver (before its last ":"); empty
// for a literal socket address or a text without ":".
std::string listen_host_name(std::string_view text);

// "1.2.3.4:port" or "[v6]:port", the form peers are named in.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace kivo::adapter
