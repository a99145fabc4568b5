// What a web page can send to the service port: requests a browser makes without asking first,
// and GETs through a name rebound to this machine. None may run an action or be answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http.hpp"
#include "net_probe.hpp"
#include "tcp_client.hpp"
#include "temp_dir.hpp"

namespace kivo::testing {
namespace {

// A patch.apply envelope that turns "safe" into "pwned" in target; the payload's last member is
// left open so that a form can close it.
std::string patch_envelope_head(const std::string& target) {
  return R"({"version":"v0","request_id":"page","trace_id":"t","source":"s","target":"k",)"
         R"("action":"patch.apply","payload":{"target":")" +
         target + R"(","search_replace_blocks":[{"search":"safe","replace":"pwned"}],"pad":")";
}

// fetch(url, {method: 'POST', mode: 'no-cors', body}) as Chromium sends it.
std::string fetch_post(uint16_t port, std::string_view body) {
  return "POST / HTTP/1.1\r\n"
         "Host: 127.0.0.1:" +
         std::to_string(port) +
         "\r\n"
         "Connection: keep-alive\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "sec-ch-ua-platform: \"Linux\"\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/126.0.0.0 Safari/537.36\r\n"
         "sec-ch-ua: \"Not/A)Brand\";v=\"8\", \"Chromium\";v=\"126\"\r\n"
         "Content-Type: text/plain;charset=UTF-8\r\n"
         "sec-ch-ua-mobile: ?0\r\n"
         "Accept: */*\r\n"
         "Origin: https://evil.example\r\n"
         "Sec-Fetch-Site: cross-site\r\n"
         "Sec-Fetch-Mode: no-cors\r\n"
         "Sec-Fetch-Dest: empty\r\n"
         "Referer: https://evil.example/\r\n"
         "Accept-Encoding: gzip, deflate, br, zstd\r\n"
         "Accept-Language: en-US,en;q=0.9\r\n"
         "\r\n" +
         std::string(body);
}

// <form method="post" enctype="text/plain"> as Firefox sends it: one entry "name=value\r\n",
// line feeds in the name turned into CR LF.
std::string form_post(uint16_t port, std::string_view body) {
  return "POST / HTTP/1.1\r\n"
         "Host: 127.0.0.1:" +
         std::to_string(port) +
         "\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
         "Accept-Language: en-US,en;q=0.5\r\n"
         "Accept-Encoding: gzip, deflate, br, zstd\r\n"
         "Content-Type: text/plain\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Origin: null\r\n"
         "Connection: keep-alive\r\n"
         "Referer: https://evil.example/\r\n"
         "Upgrade-Insecure-Requests: 1\r\n"
         "Sec-Fetch-Dest: document\r\n"
         "Sec-Fetch-Mode: navigate\r\n"
         "Sec-Fetch-Site: cross-site\r\n"
         "Sec-Fetch-User: ?1\r\n"
         "Priority: u=0, i\r\n"
         "\r\n" +
         std::string(body);
}

TEST(BrowserRequests, APageCannotPatchAFileWithFetchOrAForm) {
  TempDir dir;
  const uint16_t port = shared_server().port();
  struct Case {
    const char* name;
    std::string request;
  };
  std::vector<Case> cases;
  const std::string fetch_target = dir.write("fetch.txt", "safe\n");
  cases.push_back({"fetch", fetch_post(port, "\n" + patch_envelope_head(fetch_target) + "\"}}\n")});
  const std::string form_target = dir.write("form.txt", "safe\n");
  cases.push_back(
      {"form", form_post(port, "\r\n" + patch_envelope_head(form_target) + "=\"}}\r\n")});

  StderrCapture err;
  for (const auto& c : cases) {
    RawConnection page("127.0.0.1", port, 10000);
    const uint16_t peer = page.local_port();
    page.send_all(c.request);
    // The service closes at once, without waiting for the page to finish.
    EXPECT_EQ(page.read_all(), "") << c.name;
    const std::string want = peer_error(peer, "refused a browser request: HTTP method POST");
    EXPECT_NE(err.wait_for(want).find(want), std::string::npos) << c.name;
  }
  EXPECT_EQ(read_file(fetch_target), "safe\n");
  EXPECT_EQ(read_file(form_target), "safe\n");

  // The same envelope on a line of its own does patch: only the browser's framing stopped it.
  const std::string control = dir.write("control.txt", "safe\n");
  const std::string answer = converse(port, patch_envelope_head(control) + "\"}}\n");
  EXPECT_NE(answer.find(R"("status":"ok")"), std::string::npos) << answer;
  EXPECT_EQ(read_file(control), "pwned\n");
}

TEST(BrowserRequests, BrowserLinesEndTheConnectionAndNothingAfterThemIsRead) {
  const std::string before = gate_request("before") + "\n";
  const std::string after = gate_request("after") + "\n";
  const std::string answered = gate_answer("before") + "\n";
  const std::vector<std::string> refused = {
      // clang-format off
      "POST / HTTP/1.1",  "PUT /x HTTP/1.1", "PATCH / HTTP/1.1",   "DELETE / HTTP/1.1",
      "HEAD / HTTP/1.1",  "OPTIONS * HTTP/1.1", "CONNECT h:1 HTTP/1.1", "TRACE / HTTP/1.1",
      "Host: 127.0.0.1",  "HOST:x",          "host: localhost",    "Origin: null",
      // clang-format on
      "oRiGiN: https://evil.example",
  };
  const uint16_t port = shared_server().port();
  for (const auto& line : refused)
    EXPECT_EQ(converse(port, before + line + "\r\n" + after), answered) << line;

  // Lines that only resemble them are envelopes like any other.
  const std::string invalid = invalid_answer_start();
  const std::vector<std::string> envelopes = {"POST",       "post / HTTP/1.1", "POST\t/",
                                              " POST / x",  "Hostname: x",     " Host: x",
                                              "Origins: x", "PUTS /"};
  for (const auto& line : envelopes) {
    const std::string got = converse(port, before + line + "\n" + after);
    EXPECT_TRUE(got.starts_with(answered + invalid)) << line << "\n" << got;
    EXPECT_TRUE(got.ends_with(gate_answer("after") + "\n")) << line << "\n" << got;
  }
}

TEST(BrowserRequests, AGetThroughAForeignHostNameIsNotAnswered) {
  const uint16_t port = shared_server().port();
  const std::string p = std::to_string(port);
  const std::vector<std::string> answered = {
      "127.0.0.1:" + p,
      "localhost:" + p,
      "[::1]:" + p,
      "127.0.0.1",
      "localhost",
      "LocalHost:" + p,
      "localhost.:" + p,
      "[::1]",
      "::1",
      "  127.0.0.1:" + p + "\t",
      "",
  };
  for (const auto& host : answered) {
    const std::string got =
        converse(port, "GET /health HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << host << "\n" << got;
  }
  // curl's own request, and one without any Host header at all.
  EXPECT_TRUE(converse(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                 "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(converse(port, "GET /health HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));

  const std::vector<std::string> refused = {
      // clang-format off
      "evil.example:8787", "evil.example", "localhost.evil.example:" + p, "127.0.0.1.nip.io:" + p,
      "2130706433",        "0x7f.1",       "[evil]:" + p,                 "[::1",
      // clang-format on
  };
  StderrCapture err;
  for (const auto& host : refused) {
    RawConnection c("127.0.0.1", port, 10000);
    const uint16_t peer = c.local_port();
    c.send_all("GET /health HTTP/1.1\r\nhost: " + host + "\r\nAccept: */*\r\n\r\n");
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), "") << host;
    const std::string want = peer_error(peer, "refused a GET whose Host header names another host");
    EXPECT_NE(err.wait_for(want).find(want), std::string::npos) << host;
  }
}

TEST(BrowserRequests, TheListenAddressOwnHostNameIsNoForeignHost) {
  using kivo::adapter::names_foreign_host;
  EXPECT_FALSE(names_foreign_host("Host: devbox.lan:8787", "devbox.lan"));
  EXPECT_FALSE(names_foreign_host("Host: DEVBOX.LAN", "devbox.lan"));
  EXPECT_FALSE(names_foreign_host("Host: devbox.lan.", "devbox.lan"));
  EXPECT_TRUE(names_foreign_host("Host: devbox.lan.evil.example", "devbox.lan"));
  EXPECT_TRUE(names_foreign_host("Host: evil.example", "devbox.lan"));
  // With no own name, only the fixed ones pass.
  EXPECT_TRUE(names_foreign_host("Host: devbox.lan", ""));
  EXPECT_FALSE(names_foreign_host("X-Host: evil.example", ""));
}

}  // namespace
}  // namespace kivo::testing
