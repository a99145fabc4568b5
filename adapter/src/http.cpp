// HTTP framing on the service port: the GET request path, the response head, and the checks that
// keep a web browser from reaching the line protocol.
#include "http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "kivo/text.hpp"

namespace kivo::adapter {
namespace {

inline constexpr std::string_view kBrowserRequestRefused = "refused a browser request: ";
inline constexpr std::string_view kHostHeader = "host:";
inline constexpr std::string_view kLocalhost = "localhost";

// A page can send these with fetch or a form without asking the service first; none of them can
// begin a request envelope, so no real client is turned away.
inline constexpr std::array<std::string_view, 8> kRefusedMethods = {
    "POST ", "PUT ", "PATCH ", "DELETE ", "HEAD ", "OPTIONS ", "CONNECT ", "TRACE "};
struct BrowserHeader {
  std::string_view lower_prefix;
  std::string_view name;
};
inline constexpr std::array<BrowserHeader, 2> kBrowserHeaders = {
    BrowserHeader{kHostHeader, "Host"}, BrowserHeader{"origin:", "Origin"}};

// Spaces and tabs around a header value.
std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_address_literal(int family, std::string_view text) {
  char buffer[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos)
    return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  unsigned char addr[sizeof(in6_addr)];
  return ::inet_pton(family, buffer, addr) == 1;
}

// A host name compares without letter case and without one final dot, as DNS names do.
bool same_host_name(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return !a.empty() && equals_ascii_folded(a, b);
}

}  // namespace

std::string request_path(std::string_view line) {
  size_t i = 0;
  int piece = 0;
  while (i < line.size()) {
    size_t len = 0;
    while (i < line.size() && is_unicode_white_space(decode_utf8(line, i, len))) i += len;
    const size_t start = i;
    while (i < line.size() && !is_unicode_white_space(decode_utf8(line, i, len))) i += len;
    if (i > start && piece++ == 1) return std::string(line.substr(start, i - start));
  }
  return "/";
}

std::string http_response(const HttpReply& reply) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += reply.status == 200 ? " OK\r\n" : " Not Found\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: ";
  out += std::to_string(reply.body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += reply.body;
  return out;
}

std::string browser_request_refusal(std::string_view line) {
  std::string why;
  for (std::string_view method : kRefusedMethods) {
    if (!line.starts_with(method)) continue;
    why = kBrowserRequestRefused;
    why += "HTTP method ";
    why += method.substr(0, method.size() - 1);
    return why;
  }
  for (const BrowserHeader& header : kBrowserHeaders) {
    if (!starts_with_ascii_folded(line, header.lower_prefix)) continue;
    why = kBrowserRequestRefused;
    why += header.name;
    why += " header";
    return why;
  }
  return why;
}

bool names_foreign_host(std::string_view header_line, std::string_view own_host) {
  if (!starts_with_ascii_folded(header_line, kHostHeader)) return false;
  const std::string_view value = trim_header_space(header_line.substr(kHostHeader.size()));
  if (value.empty()) return false;
  if (value.front() == '[') {
    const size_t close = value.find(']');
    return close == std::string_view::npos ||
           !is_address_literal(AF_INET6, value.substr(1, close - 1));
  }
  if (is_address_literal(AF_INET6, value)) return false;
  const std::string_view host = value.substr(0, value.find(':'));
  if (is_address_literal(AF_INET, host)) return false;
  return !same_host_name(host, kLocalhost) && !same_host_name(host, own_host);
}

}  // namespace kivo::adapter
