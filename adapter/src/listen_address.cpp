// The listen address: a literal socket address, or host and port through the resolver.
#include "listen_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kivo/os_error.hpp"
#include "kivo/text.hpp"

namespace kivo::adapter {
namespace {

using asio::ip::tcp;

// Decimal digits only, at least one, no larger than a port can be.
bool parse_port_digits(std::string_view text, uint16_t& port) {
  // An empty text has to fail here, since the loop below would let it through as port 0.
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // The limit is tested after each digit, so value is at most 65535 before this step and at most
    // 655359 after it, which 32 bits hold. "65536" goes from 6553 to 65536 and is refused; leading
    // zeros pass, so "0080" gives 80.
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  // port is written on success alone; a refused text leaves the caller's value as it was.
  port = static_cast<uint16_t>(value);
  return true;
}

// Same scheme as parse_port_digits, in 64 bits because one more digit on a value near UINT32_MAX
// would wrap a 32-bit sum and slip under the limit.
bool parse_u32_digits(std::string_view text, uint32_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

bool parse_literal_v4(std::string_view text, tcp::endpoint& out) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint16_t port = 0;
  if (!parse_port_digits(text.substr(colon + 1), port)) return false;
  // inet_pton needs a terminated string, which a view into a longer text does not give.
  const std::string host(text.substr(0, colon));
  in_addr addr{};
  // A host name such as "localhost" is refused here, which sends the text on to the resolver.
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  asio::ip::address_v4::bytes_type bytes;
  // Both sides hold the address in network byte order, so the bytes are copied without a swap.
  std::memcpy(bytes.data(), &addr, bytes.size());
  out = tcp::endpoint(asio::ip::address_v4(bytes), port);
  return true;
}

// "[addr]:port" or "[addr%scope]:port" with a numeric scope.
bool parse_literal_v6(std::string_view text, tcp::endpoint& out) {
  if (text.size() < 2 || text.front() != '[') return false;
  // For "[::1]:80" close is 4, the colon must stand at 5, the port starts at 6 and the inner text
  // is the 3 characters "::1".
  const size_t close = text.find(']');
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
    return false;
  uint16_t port = 0;
  if (!parse_port_digits(text.substr(close + 2), port)) return false;
  std::string_view inner = text.substr(1, close - 1);
  uint32_t scope = 0;
  // "fe80::1%3" gives scope 3 and address "fe80::1". An interface name or nothing after the "%" is
  // not a number, so the text is then no literal.
  if (const size_t pct = inner.find('%'); pct != std::string_view::npos) {
    if (!parse_u32_digits(inner.substr(pct + 1), scope)) return false;
    inner = inner.substr(0, pct);
  }
  const std::string host(inner);
  in6_addr addr{};
  if (::inet_pton(AF_INET6, host.c_str(), &addr) != 1) return false;
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &addr, bytes.size());
  out = tcp::endpoint(asio::ip::address_v6(bytes, scope), port);
  return true;
}

// Digits after at most one "+", 0 to 65535.
bool parse_resolver_port(std::string_view text, uint16_t& port) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_port_digits(text, port);
}

std::string resolver_error_text(int code) {
  // EAI_SYSTEM says the reason is in errno, so this has to run before another call can overwrite
  // it.
  if (code == EAI_SYSTEM) return last_os_error_text();
  return ::gai_strerror(code);
}

}  // namespace

std::string listen_address_text(const char* env_value) {
  // The null test must come first, because a null pointer cannot be turned into text for the UTF-8
  // check.
  if (env_value == nullptr || !is_valid_utf8(env_value)) return std::string(kDefaultListenAddress);
  return env_value;
}

Result<std::vector<tcp::endpoint>> resolve_listen_address(std::string_view text) {
  tcp::endpoint literal;
  if (parse_literal_v4(text, literal) || parse_literal_v6(text, literal))
    return std::vector<tcp::endpoint>{literal};

  // The last colon is used so that a host may contain colons itself: "::1:80" splits into "::1"
  // and 80.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(std::string(kInvalidSocketAddress));
  uint16_t port = 0;
  if (!parse_resolver_port(text.substr(colon + 1), port))
    return fail(std::string(kInvalidPortValue));

  const std::string host(text.substr(0, colon));
  // Both address families are asked for. Naming the stream type keeps an address from being listed
  // once per socket type, and no service is passed because the port is already parsed.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
    return fail(resolver_error_text(rc));

  std::vector<tcp::endpoint> candidates;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // The length is checked before the copy, and the copy into a local avoids reading the generic
    // address through a pointer of another type. Entries of other families are skipped.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
      candidates.emplace_back(asio::ip::address_v4(bytes), port);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      // A link-local address is ambiguous without its scope, so the scope goes along.
      candidates.emplace_back(asio::ip::address_v6(bytes, sin6.sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(found);
  // The list is empty, and still a success, when the resolver gave no IPv4 or IPv6 entry.
  return candidates;
}

// Uses the same literal tests and the same split as resolve_listen_address, and must change with
// it. The port is not checked: "localhost:x" still gives "localhost".
std::string listen_host_name(std::string_view text) {
  tcp::endpoint literal;
  if (parse_literal_v4(text, literal) || parse_literal_v6(text, literal)) return {};
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  return std::string(text.substr(0, colon));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) return address.to_v4().to_string() + ":" + port;

  // inet_ntop rather than asio's to_string, which names link-local scopes by interface.
  const asio::ip::address_v6 v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  std::string out = "[";
  out += text;
  // The scope is written as a number, the form parse_literal_v6 reads back; 0 means none and is
  // left out.
  if (v6.scope_id() != 0) out += "%" + std::to_string(v6.scope_id());
  out += "]:" + port;
  return out;
}

}  // namespace kivo::adapter
