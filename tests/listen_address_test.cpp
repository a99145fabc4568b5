// The listen address: default, literal forms, the resolver path and its two fixed errors,
// binding, and how peers are named.
#include "listen_address.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "server.hpp"

namespace kivo::adapter {
namespace {

using asio::ip::tcp;

// The byte 0xFF never occurs in UTF-8, so that text is dropped as a whole: its port 80 does not
// survive into the default.
TEST(ListenAddressText, DefaultOnlyWhenUnsetOrNotUnicode) {
  EXPECT_EQ(listen_address_text(nullptr), "127.0.0.1:8787");
  EXPECT_EQ(listen_address_text("\xFF\xFE:80"), "127.0.0.1:8787");
  // Anything else is taken as it stands: not trimmed, case kept, empty stays empty.
  EXPECT_EQ(listen_address_text(""), "");
  EXPECT_EQ(listen_address_text(" 127.0.0.1:9 "), " 127.0.0.1:9 ");
  EXPECT_EQ(listen_address_text("LocalHost:1"), "LocalHost:1");
  // Two bytes that form one valid UTF-8 character are kept, so the fallback depends on the
  // encoding, not on the text being ASCII.
  EXPECT_EQ(listen_address_text("h\xC3\xA9:1"), "h\xC3\xA9:1");
}

TEST(ListenHostName, OnlyAddressesThroughTheResolverHaveOne) {
  EXPECT_EQ(listen_host_name("localhost:8787"), "localhost");
  EXPECT_EQ(listen_host_name("devbox.lan:+80"), "devbox.lan");
  EXPECT_EQ(listen_host_name(" spaced:1"), " spaced");
  // An empty name covers two cases: a literal socket address, and text such as "8787" with no
  // colon to split a host from.
  EXPECT_EQ(listen_host_name("127.0.0.1:8787"), "");
  EXPECT_EQ(listen_host_name("[::1]:8787"), "");
  EXPECT_EQ(listen_host_name("8787"), "");
}

// Order and duplicates are kept, so comparing with a one-element list also fails if the same
// endpoint comes back twice.
std::vector<std::string> texts(const std::vector<tcp::endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(endpoint_text(e));
  return out;
}

TEST(ResolveListenAddress, LiteralsAndNumericHostsGiveOneCandidate) {
  struct Case {
    const char* text;
    const char* candidate;
  };
  // The port is what follows the last colon: "::1:80" splits into host "::1" and port 80, and is
  // printed with brackets. A single plus sign and leading zeros are accepted in a port and vanish,
  // since only its number is kept.
  const std::vector<Case> cases = {
      {"127.0.0.1:8787", "127.0.0.1:8787"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"[::1]:80", "[::1]:80"},
      {"[::]:0", "[::]:0"},
      {"[fe80::1%3]:80", "[fe80::1%3]:80"},
      {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5"},
      // Not literal, but numeric hosts come back from the resolver unchanged.
      {"127.0.0.1:+80", "127.0.0.1:80"},
      {"127.0.0.1:00080", "127.0.0.1:80"},
      {"::1:80", "[::1]:80"},
  };
  for (const auto& c : cases) {
    auto got = resolve_listen_address(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().display();
    EXPECT_EQ(texts(got.value()), std::vector<std::string>{c.candidate}) << c.text;
  }
}

TEST(ResolveListenAddress, TheDefaultIsTheIPv4LoopbackPort8787) {
  auto got = resolve_listen_address(listen_address_text(nullptr));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8787));
}

TEST(ResolveListenAddress, FixedErrorsForTheAddressText) {
  struct Case {
    const char* text;
    std::string_view error;
  };
  // Text without any colon gets the address error; once there is a colon, a bad port decides, even
  // when it is empty or the host is a bracketed literal. 65536 is one past the largest port, and
  // the twenty nines exceed 64 bits too, so an overflowing number must be refused, not wrapped.
  const std::vector<Case> cases = {
      {"", kInvalidSocketAddress},
      {"localhost", kInvalidSocketAddress},
      {"127.0.0.1", kInvalidSocketAddress},
      {"localhost:70000", kInvalidPortValue},
      {"127.0.0.1:65536", kInvalidPortValue},
      {"127.0.0.1:", kInvalidPortValue},
      {"127.0.0.1:+", kInvalidPortValue},
      {"127.0.0.1:++80", kInvalidPortValue},
      {"127.0.0.1:-1", kInvalidPortValue},
      {"127.0.0.1:80 ", kInvalidPortValue},
      {"127.0.0.1: 80", kInvalidPortValue},
      {"[::1]:99999", kInvalidPortValue},
      {"localhost:0x50", kInvalidPortValue},
      {"localhost:99999999999999999999", kInvalidPortValue},
  };
  for (const auto& c : cases) {
    auto got = resolve_listen_address(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().display(), c.error) << c.text;
  }
}

TEST(ResolveListenAddress, HostNamesGoThroughTheResolver) {
  auto got = resolve_listen_address("localhost:+8787");
  ASSERT_TRUE(got.ok()) << got.error().display();
  // Without this check an empty list would pass the loop below without testing anything.
  ASSERT_FALSE(got->empty());
  bool has_v4_loopback = false;
  for (const auto& e : *got) {
    EXPECT_EQ(e.port(), 8787);
    EXPECT_TRUE(e.address().is_loopback()) << endpoint_text(e);
    // The name may also resolve to the IPv6 loopback, in any order, so the flag gathers over all
    // endpoints instead of looking at the first.
    has_v4_loopback |= e == tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8787);
  }
  EXPECT_TRUE(has_v4_loopback);

  // A bracketed host that is not a literal socket address is a name, and no name at that.
  auto bracketed = resolve_listen_address("[::1]:+80");
  ASSERT_FALSE(bracketed.ok());
  // The resolver's own message depends on the system, so the test only requires that it is neither
  // of the two fixed texts.
  EXPECT_NE(bracketed.error().display(), kInvalidSocketAddress);
  EXPECT_NE(bracketed.error().display(), kInvalidPortValue);
}

// The brackets keep the colons of an IPv6 address apart from the one before the port.
TEST(EndpointText, DottedIPv4AndBracketedIPv6) {
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("10.1.2.3"), 65535)),
            "10.1.2.3:65535");
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("::1"), 80)), "[::1]:80");
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("2001:db8::ff00:42:8329"), 1)),
            "[2001:db8::ff00:42:8329]:1");
}

TEST(StartService, PortZeroBindsAChosenPortAndAHeldPortFails) {
  auto first = start_adapter_service("127.0.0.1:0", 1);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // Port 0 lets the system choose, so the number has to be read back from the running service. The
  // result stays in scope to the end of the test, which keeps the port held during the second
  // bind.
  const uint16_t port = first.value()->port();
  EXPECT_NE(port, 0);

  // No address reuse: the second bind of the same port must fail with the system's text.
  auto second = start_adapter_service("127.0.0.1:" + std::to_string(port), 1);
  ASSERT_FALSE(second.ok());
  // The number 98 and its wording are those of Linux, so this expectation is bound to that
  // platform.
  EXPECT_EQ(second.error().display(), "Address already in use (os error 98)");

  auto by_name = start_adapter_service("localhost:0", 1);
  ASSERT_TRUE(by_name.ok()) << by_name.error().display();
  EXPECT_NE(by_name.value()->port(), 0);
}

}  // namespace
}  // namespace kivo::adapter
