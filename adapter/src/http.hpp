// HTTP framing on the service port: the GET request path, the response head, and the checks that
// keep a web browser from reaching the line protocol.
#pragma once

#include <string>
#include <string_view>

#include "capabilities.hpp"

namespace kivo::adapter {

inline constexpr std::string_view kGetPrefix = "GET ";
inline constexpr std::string_view kForeignHostRefused =
    "refused a GET whose Host header names another host";

// The second piece of the request line split at runs of White_Space; "/" when there is none.
std::string request_path(std::string_view request_line);

// The whole answer to a GET: head and body.
std::string http_response(const HttpReply& reply);

// Why line must end its connection unanswered: it opens an HTTP request other than GET, or it is
// a header line that only a browser sends. Empty when it is neither.
std::string browser_request_refusal(std::string_view line);

// Whether a GET's header line is a Host header naming a host other than an IP address literal,
// "localhost" or own_host (the listen address's host name, empty when it has none): a page whose
// name was rebound to this machine can reach the service only through such a name.
bool names_foreign_host(std::string_view header_line, std::string_view own_host);

}  // namespace kivo::adapter
