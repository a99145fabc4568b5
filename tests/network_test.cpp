// The service port over real TCP: line framing, the GET branch, bounds, and isolation of
// one connection's failure from every other connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "net_probe.hpp"
#include "server.hpp"
#include "tcp_client.hpp"

namespace kivo::testing {
namespace {

// An envelope that the version gate answers by itself, so the answer is fixed text.
std::string request(std::string_view id) { return gate_request(id); }
// gate_answer leaves out the line feed that ends each answer on the wire, so it is added here.
std::string answer(std::string_view id) { return gate_answer(id) + "\n"; }

std::string unknown_error(std::string_view message) { return unknown_answer(message) + "\n"; }

std::string invalid_line(std::string_view reader_error) {
  return unknown_error("invalid json request: " + std::string(reader_error));
}

// Compared byte for byte, so the order of the keys matters as well as their values.
const std::string kNotFoundBody =
    R"({"available":["/health","/methods"],"error_code":"HTTP_NOT_FOUND",)"
    R"("message":"endpoint not found","status":"error"})";

// Builds the complete response, so one comparison covers the status line, header order, length and
// body. Any status other than 200 gets the words "Not Found". The length comes from size(), which
// counts bytes.
std::string http(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// One conversation: all the bytes sent, and all the bytes that must come back before the close.
// The name appears only when the case fails.
struct FramingCase {
  const char* name;
  std::string input;
  std::string output;
};

TEST(LineFraming, EachInputGetsExactlyTheseBytesBack) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", next_line = "\xC2\x85";
  const std::vector<FramingCase> cases = {
      {"lf", request("1") + "\n", answer("1")},
      {"crlf", request("1") + "\r\n", answer("1")},
      {"cr cr lf keeps one cr, which is JSON white space", request("1") + "\r\r\n", answer("1")},
      {"three lines then end of input",
       request("1") + "\n" + request("2") + "\n" + request("3") + "\n",
       answer("1") + answer("2") + answer("3")},
      {"blank lines are skipped",
       "\n\r\n \t \r\n\r\r\n" + nbsp + "\n" + ideographic + nbsp + " \n" + next_line + "\n" +
           request("1") + "\n\n",
       answer("1")},
      {"last line without a line feed", request("1") + "\n" + request("2"),
       answer("1") + answer("2")},
      {"last line without a line feed keeps its cr", request("1") + "\r", answer("1")},
      // Whether a carriage return was removed shows in the column the reader names.
      {"cr removed with lf", "[\r\n", invalid_line("EOF while parsing a list at line 1 column 1")},
      {"only one cr removed", "[\r\r\n",
       invalid_line("EOF while parsing a list at line 1 column 2")},
      {"cr kept at end of input", "[\r",
       invalid_line("EOF while parsing a list at line 1 column 2")},
      {"lone cr inside a line", "[\r\"v0\"]\n",
       invalid_line("invalid length 1, expected struct RequestEnvelope with 9 elements at line 1 "
                    "column 7")},
      {"line is not trimmed for the reader", "  x\n",
       invalid_line("expected value at line 1 column 3")},
      {"not json, then the connection goes on", "nope\n" + request("2") + "\n",
       invalid_line("expected ident at line 1 column 2") + answer("2")},
      {"invalid utf-8 ends the connection unanswered",
       request("1") + "\n" + "{\"a\":\"\xFF\"}\n" + request("3") + "\n", answer("1")},
      {"invalid utf-8 in a last line", request("1") + "\n\xE2\x82", answer("1")},
      {"a lone surrogate encoded in utf-8 is invalid", "\xED\xA0\x80\n" + request("2") + "\n", ""},
      {"GET alone asks for /", "GET \n", http(404, kNotFoundBody)},
      {"GET then end of input, no header lines", "GET /nowhere HTTP/1.1", http(404, kNotFoundBody)},
      {"GET with a line feed then end of input", "GET /nowhere HTTP/1.1\r\n",
       http(404, kNotFoundBody)},
      {"GET without the space is an envelope", "GET\n",
       invalid_line("expected value at line 1 column 1")},
      {"lower-case get is an envelope", "get / HTTP/1.1\n",
       invalid_line("expected value at line 1 column 1")},
      {"space before GET is an envelope", " GET / HTTP/1.1\n",
       invalid_line("expected value at line 1 column 2")},
      {"tab after GET is an envelope", "GET\t/ HTTP/1.1\n",
       invalid_line("expected value at line 1 column 1")},
      {"envelopes, then one GET, then nothing more is read",
       request("1") + "\n" + request("2") + "\r\n" + "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n" +
           request("3") + "\n\xFF\xFF\n",
       answer("1") + answer("2") + http(404, kNotFoundBody)},
      {"a white-space-only header line ends the head",
       "GET /x HTTP/1.1\r\nA: b\r\n" + nbsp + "\r\n" + request("3") + "\n",
       http(404, kNotFoundBody)},
      {"header lines other than Host are never parsed", "GET /x HTTP/1.1\r\n{{{\r\nGET /y\r\n\r\n",
       http(404, kNotFoundBody)},
      {"a header line that is not utf-8 gets no response", "GET /x HTTP/1.1\r\nA: \xC0\xAF\r\n\r\n",
       ""},
  };
  const uint16_t port = shared_server().port();
  for (const auto& c : cases) EXPECT_EQ(converse(port, c.input), c.output) << c.name;
}

TEST(LineFraming, LinesThatSpanManyReadsAreAssembledWhole) {
  // Payload strings around and well beyond the 8192-byte read buffer, some with multi-byte
  // characters, all pipelined in one burst: any byte lost or doubled makes a line unreadable.
  std::string burst, expected;
  // 8191, 8192 and 8193 lie around the buffer size, while 0 and 1 put short lines between long
  // ones. The envelope adds its own bytes, so line ends fall at varied places within a read.
  const std::vector<size_t> sizes = {0, 8000, 8191, 8192, 8193, 20000, 100000, 1, 300000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The text repeats a two-byte character and five of "a", seven bytes in all. A two-byte step
    // can pass the size by one: for 8191 the text stands at 8190, a multiple of 7, and grows to
    // 8192.
    std::string text;
    while (text.size() < sizes[i]) text += (text.size() % 7 == 0) ? "\xC3\xA9" : "a";
    const std::string id = "r" + std::to_string(i);
    // Odd entries end in "\r\n" and even ones in "\n", so both endings occur in the same burst.
    // The text goes in unescaped, which is valid because it holds no quotes, backslashes or
    // control characters.
    burst += R"({"version":"v9","request_id":")" + id +
             R"(","trace_id":"t","source":"s","target":"k","action":"a","payload":")" + text +
             "\"}" + (i % 2 ? "\r\n" : "\n");
    expected += answer(id);
  }
  EXPECT_EQ(converse(shared_server().port(), burst), expected);
}

TEST(LineFraming, PipelinedRequestsAreAnsweredInOrder) {
  std::string burst, expected;
  // Each answer carries its request's number, so two swapped answers would change the joined text
  // even though their lengths might agree.
  for (int i = 0; i < 2000; ++i) {
    burst += request(std::to_string(i)) + "\n";
    expected += answer(std::to_string(i));
  }
  EXPECT_EQ(converse(shared_server().port(), burst), expected);
}

TEST(GetBranch, PathIsTheSecondWhiteSpaceSeparatedPiece) {
  struct PathCase {
    std::string request_line;
    int status;
  };
  const std::vector<PathCase> cases = {
      {"GET /health HTTP/1.1", 200},
      {"GET /health", 200},
      {"GET    /health   HTTP/1.1", 200},
      {"GET \t/health\tHTTP/1.1", 200},
      {"GET /health\xC2\xA0HTTP/1.1", 200},           // no-break space separates
      {"GET \xE3\x80\x80/health\xE2\x80\x83x", 200},  // ideographic space, em space
      {"GET /Health HTTP/1.1", 404},
      {"GET /health/ HTTP/1.1", 404},
      {"GET %2Fhealth HTTP/1.1", 404},  // never decoded
      {"GET /health\xC2\xA0", 200},
      {"GET /health\xC2\xA1 HTTP/1.1", 404},  // U+00A1 is no white space
  };
  const uint16_t port = shared_server().port();
  for (const auto& c : cases) {
    const std::string response = converse(port, c.request_line + "\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string status_line =
        c.status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    EXPECT_TRUE(response.starts_with(status_line)) << c.request_line << "\n" << response;
    const size_t head_end = response.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.request_line;
    const std::string body = response.substr(head_end + 4);
    EXPECT_EQ(response, http(c.status, body)) << c.request_line;
    if (c.status == 404) {
      EXPECT_EQ(body, kNotFoundBody) << c.request_line;
    }
  }
}

TEST(GetBranch, ContentLengthCountsBytesNotCharacters) {
  const uint16_t port = shared_server().port();
  Client client(port);
  // Binding this project puts its path into what /methods returns. The path has 15 characters but
  // 19 bytes, so a length counted in characters would fall 4 short for each time it appears.
  const Json bound = client.request(envelope(
      "project.activate", Json{{"project_root", "/tmp/proj-\xC3\xA9t\xC3\xA9-\xE6\x97\xA5"}}));
  ASSERT_EQ(bound["status"], "ok") << bound.dump();

  const std::string response = converse(port, "GET /methods HTTP/1.1\r\n\r\n");
  const size_t head_end = response.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << response;
  const std::string body = response.substr(head_end + 4);
  // Guards the test itself: if the body held only ASCII, byte and character counts would agree and
  // the next check would prove nothing.
  ASSERT_NE(body.find("\xC3\xA9t\xC3\xA9"), std::string::npos) << body;
  EXPECT_EQ(response, http(200, body));
}

TEST(GetBranch, HeadersThatNeverEndWaitForTheEndOfInput) {
  RawConnection c("127.0.0.1", shared_server().port());
  c.send_all("GET /x HTTP/1.1\r\nHost: localhost:8787\r\nAccept: */*\r\n");
  EXPECT_FALSE(c.readable_within(300));
  c.send_all("X-More: still no blank line\r\n");
  EXPECT_FALSE(c.readable_within(100));
  c.shutdown_write();
  EXPECT_EQ(c.read_all(), http(404, kNotFoundBody));
}

TEST(Connections, UnpipelinedAnswersDoNotStall) {
  // An answer that left in two pieces without TCP_NODELAY would meet the client's delayed
  // acknowledgement: about 40 ms each, so 100 round trips would take 4 s instead of a few ms.
  RawConnection c("127.0.0.1", shared_server().port());
  // The clock starts after connecting, so only the round trips are measured.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    c.send_all(request(std::to_string(i)) + "\n");
    // Waiting for each answer before the next send is what makes these separate round trips; a
    // single burst would hide the delay.
    ASSERT_EQ(c.read_line() + "\n", answer(std::to_string(i)));
  }
  // The limit lies well below the 4 s of a stalled run and leaves a slow machine ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST(Connections, AConnectionWaitingForInputHoldsNoWorker) {
  // One worker: if a half-sent line held it, nobody else would be answered.
  TestServer server(1);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawConnection>("127.0.0.1", server.port()));
    // The request stops inside the id string, with neither a closing quote nor a line feed, so the
    // service has to wait for more.
    idle.back()->send_all(R"({"version":"v9","request_id":"half)");
  }
  // Must be answered while all 20 unfinished requests are still open.
  EXPECT_EQ(converse(server.port(), request("busy") + "\n"), answer("busy"));
  for (int i = 0; i < 20; ++i) {
    // The number completes the id begun earlier: "half" and "7" arrive in separate sends and must
    // be answered as "half7". This shows that the waiting bytes were kept, and kept apart for each
    // connection.
    idle[i]->send_all(std::to_string(i) +
                      R"(","trace_id":"t","source":"s","target":"k","action":"a","payload":null})"
                      "\n");
    EXPECT_EQ(idle[i]->read_line() + "\n", answer("half" + std::to_string(i)));
  }
}

TEST(Connections, ManyClientsAtOnceEachGetTheirOwnAnswers) {
  const uint16_t port = shared_server().port();
  std::vector<std::thread> clients;
  // Sized before any thread starts, so the elements never move. Each thread writes only its own
  // element of got, which needs no lock.
  std::vector<std::string> got(32), want(32);
  for (int t = 0; t < 32; ++t) {
    std::string burst;
    for (int i = 0; i < 200; ++i) {
      // The client number is part of the id, so an answer sent to the wrong client shows up as a
      // mismatch.
      const std::string id = std::to_string(t) + "-" + std::to_string(i);
      burst += request(id) + "\n";
      want[t] += answer(id);
    }
    // t and burst are copied because both change or end with the loop while the thread still runs.
    clients.emplace_back([&, t, burst] { got[t] = converse(port, burst); });
  }
  // got may be read only after every thread has finished writing.
  for (auto& c : clients) c.join();
  for (int t = 0; t < 32; ++t) EXPECT_EQ(got[t], want[t]) << "client " << t;
}

TEST(Connections, AnswersAreNotHeldBackWhileTheNextLineIsIncomplete) {
  // Whatever follows the complete lines, their answers come before any more input does.
  const std::vector<std::pair<const char*, std::string>> tails = {
      {"nothing", ""},
      {"a blank line", "\n"},
      {"blank lines", " \r\n\t\n"},
      {"half a line", R"({"version":"v9","request_id":"la)"},
      {"a blank line and half a line", "\n" + request("la").substr(0, 20)},
  };
  for (const auto& [name, tail] : tails) {
    RawConnection c("127.0.0.1", shared_server().port(), 5000);
    c.send_all(request("1") + "\n" + request("2") + "\n" + tail);
    EXPECT_EQ(c.read_line() + "\n", answer("1")) << name;
    EXPECT_EQ(c.read_line() + "\n", answer("2")) << name;
    EXPECT_FALSE(c.readable_within(50)) << name;
  }
}

// Sends from a second thread while this one reads: a burst whose answers outgrow the socket
// buffers would otherwise stall both sides.
std::string converse_reading_meanwhile(uint16_t port, const std::string& bytes) {
  RawConnection c("127.0.0.1", port);
  std::thread sender([&] {
    try {
      c.send_all(bytes);
      c.shutdown_write();
    } catch (const std::exception&) {
      // the service closed first; what it wrote is what the test looks at
    }
  });
  std::string got = c.read_all();
  sender.join();
  return got;
}

TEST(Connections, APipelinedBurstIsAnsweredOnceEachInOrderBeforeWhatEndsIt) {
  const uint16_t port = shared_server().port();
  // A listing (data written per request), an answer whose data is bigger than a batch, and
  // one of several MiB in the middle of small ones; each is expected as it is answered alone.
  const std::string health =
      R"({"version":"v0","request_id":"h","trace_id":"t","session_id":"burst-health",)"
      R"("source":"s","target":"k","action":"system.health","payload":{}})";
  const std::string activate =
      R"({"version":"v0","request_id":"a","trace_id":"t","session_id":"burst-activate",)"
      R"("source":"s","target":"k","action":"project.activate","payload":{"path":"/)" +
      std::string(200000, 'p') + R"("}})";
  const std::string huge_id(5u << 20, 'i');
  const std::string health_answer = converse(port, health + "\n");
  const std::string activate_answer = converse(port, activate + "\n");
  ASSERT_GT(health_answer.size(), 1000u);
  ASSERT_GT(activate_answer.size(), 200000u);

  std::string burst, answers;
  for (int i = 0; i < 600; ++i) {
    if (i % 9 == 4) {
      burst += health + "\n";
      answers += health_answer;
    } else if (i == 150 || i == 151) {
      burst += activate + "\r\n";
      answers += activate_answer;
    } else if (i == 300) {
      burst += request(huge_id) + "\n";
      answers += answer(huge_id);
    } else {
      burst += request(std::to_string(i)) + "\n";
      answers += answer(std::to_string(i));
    }
  }
  struct Ending {
    const char* name;
    std::string line;
    std::string reply;
  };
  std::string too_long(kivo::adapter::kMaxRequestLineBytes + 1, 'x');
  too_long += "\n";
  const std::vector<Ending> endings = {
      {"end of input", "", ""},
      {"a last line without a line feed", request("last"), answer("last")},
      {"a GET", "GET /x HTTP/1.1\r\n\r\n", http(404, kNotFoundBody)},
      {"a browser's request", "POST / HTTP/1.1\r\n", ""},
      {"a line that is not utf-8", "{\"a\":\"\xFF\"}\n", ""},
      {"a line over the bound", too_long, unknown_error("line exceeds 67108864 bytes")},
  };
  for (const auto& e : endings) {
    const std::string got = converse_reading_meanwhile(port, burst + e.line);
    EXPECT_EQ(got.size(), answers.size() + e.reply.size()) << e.name;
    EXPECT_TRUE(got == answers + e.reply) << e.name;
  }
}

TEST(ConnectionErrors, InvalidUtf8ClosesWithTheErrorLineNamingThePeer) {
  StderrCapture err;
  const uint16_t port = shared_server().port();
  RawConnection c("127.0.0.1", port);
  // The service names its peer by address and port, so this side's port is what picks out the
  // error line.
  const uint16_t peer = c.local_port();
  c.send_all(request("1") + "\nabc\xFF\n");
  // The valid line before the bad one is still answered; the bad line itself gets nothing.
  EXPECT_EQ(c.read_all(), answer("1"));
  const std::string want = peer_error(peer, "stream did not contain valid UTF-8");
  EXPECT_EQ(err.wait_for(want), want);

  // A header line is held to the same rule.
  RawConnection g("127.0.0.1", port);
  const uint16_t get_peer = g.local_port();
  g.send_all("GET /health HTTP/1.1\r\nX: \xF5\r\n\r\n");
  EXPECT_EQ(g.read_all(), "");
  const std::string want_get = peer_error(get_peer, "stream did not contain valid UTF-8");
  // The capture still holds the first connection's line, so this one is searched for rather than
  // compared with the whole text.
  EXPECT_NE(err.wait_for(want_get).find(want_get), std::string::npos);
}

// Covers the ends that count as normal: a last line without a line feed, a GET, a connection that
// sends nothing, and a line that is not JSON.
TEST(ConnectionErrors, QuietEndsWriteNothingToStandardError) {
  StderrCapture err;
  const uint16_t port = shared_server().port();
  EXPECT_EQ(converse(port, request("1")), answer("1"));
  EXPECT_EQ(converse(port, "GET / HTTP/1.1\r\n\r\n"), http(404, kNotFoundBody));
  EXPECT_EQ(converse(port, ""), "");
  EXPECT_EQ(converse(port, "not json\n"), invalid_line("expected ident at line 1 column 2"));
  // A marker connection that does fail; everything before it must have left no line.
  RawConnection c("127.0.0.1", port);
  const uint16_t peer = c.local_port();
  c.send_all("\xFF\n");
  c.read_all();
  const std::string want = peer_error(peer, "stream did not contain valid UTF-8");
  // Equality, not a search, is the point: a line left by any of the four earlier conversations
  // would stand in the text too.
  EXPECT_EQ(err.wait_for(want), want);
}

TEST(ConnectionErrors, IPv6PeersAreNamedInBrackets) {
  // Port 0 lets the system pick a free port, which is read back below. Starting before the capture
  // keeps anything printed at the start out of the exact comparison.
  auto started = kivo::adapter::start_adapter_service("[::1]:0", 2);
  ASSERT_TRUE(started.ok()) << started.error().display();
  StderrCapture err;
  RawConnection c("::1", started.value()->port());
  const uint16_t peer = c.local_port();
  c.send_all(request("6") + "\n\xFF\n");
  EXPECT_EQ(c.read_all(), answer("6"));
  const std::string want = "connection error from [::1]:" + std::to_string(peer) +
                           ": stream did not contain valid UTF-8\n";
  EXPECT_EQ(err.wait_for(want), want);
}

TEST(ConnectionErrors, AClientThatVanishesMidAnswerEndsOnlyItsOwnConnection) {
  StderrCapture err;
  const uint16_t port = shared_server().port();
  // Opened before the failure and used again after it, to show that a connection already in
  // progress survives.
  RawConnection bystander("127.0.0.1", port);
  bystander.send_all(request("before") + "\n");
  EXPECT_EQ(bystander.read_line() + "\n", answer("before"));

  // Far more answers than the socket buffers hold, never read; then a reset.
  std::string burst;
  // Each answer is over 200 bytes, so 40000 of them come to more than 8 MB.
  for (int i = 0; i < 40000; ++i) burst += request(std::to_string(i)) + "\n";
  // With the short time-out, send_all gives up after a send has been blocked for half a second,
  // instead of waiting the default 30 s.
  RawConnection vanishing("127.0.0.1", port, 500);
  // Has to be read before reset, which gives up the descriptor.
  const uint16_t peer = vanishing.local_port();
  try {
    vanishing.send_all(burst);
  } catch (const std::exception&) {
    // every buffer is full and the service is stuck writing to us: just what we want
  }
  vanishing.reset();

  const std::string prefix = "connection error from 127.0.0.1:" + std::to_string(peer) + ": ";
  const std::string text = err.wait_for(prefix);
  const size_t at = text.find(prefix);
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts out what stands between the prefix and the end of its line, leaving only the system's
  // error text.
  const std::string reason =
      text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
  // Either text is right: which one appears depends on whether the service's write meets the reset
  // itself or comes after it.
  EXPECT_TRUE(reason == "Connection reset by peer (os error 104)" ||
              reason == "Broken pipe (os error 32)")
      << reason;

  bystander.send_all(request("after") + "\n");
  EXPECT_EQ(bystander.read_line() + "\n", answer("after"));
  // A fresh connection shows that the service still accepts clients as well as serving old ones.
  EXPECT_EQ(converse(port, request("new") + "\n"), answer("new"));
}

TEST(Bounds, ARequestLineUpToTheBoundIsRead) {
  // Exactly the bound before the line feed: read whole, and refused by the reader only.
  std::string line(kivo::adapter::kMaxRequestLineBytes, ' ');
  line.back() = 'x';
  line += "\n";
  // Reading 64 MiB of JSON takes a while in a sanitizer build on a loaded machine.
  RawConnection c("127.0.0.1", shared_server().port(), 120000);
  c.send_all(line + request("next") + "\n");
  c.shutdown_write();
  EXPECT_EQ(c.read_all(),
            invalid_line("expected value at line 1 column 67108864") + answer("next"));
}

TEST(Bounds, ALongerRequestLineIsAnsweredThenTheConnectionCloses) {
  StderrCapture err;
  const uint16_t port = shared_server().port();
  RawConnection bystander("127.0.0.1", port);

  RawConnection c("127.0.0.1", port);
  const uint16_t peer = c.local_port();
  c.send_all(request("1") + "\n");
  // The line goes on well past the bound; the service keeps reading and dropping it.
  const std::string chunk(1 << 20, 'x');
  // The bound is 64 MiB and a chunk 1 MiB. The loop runs while sent is at most 72 MiB, so 73
  // chunks go out, 9 MiB more than the bound.
  for (size_t sent = 0; sent <= kivo::adapter::kMaxRequestLineBytes + (8u << 20);
       sent += chunk.size())
    c.send_all(chunk);
  // Ends the long line and adds a good request, which must stay unanswered because the connection
  // is given up after the error.
  c.send_all("\n" + request("never") + "\n");
  c.shutdown_write();
  // Unlike invalid UTF-8, a line that is too long does get an answer before the close, and the
  // same words go to standard error.
  EXPECT_EQ(c.read_all(), answer("1") + unknown_error("line exceeds 67108864 bytes"));
  const std::string want = peer_error(peer, "line exceeds 67108864 bytes");
  EXPECT_EQ(err.wait_for(want), want);

  bystander.send_all(request("still") + "\n");
  EXPECT_EQ(bystander.read_line() + "\n", answer("still"));
}

TEST(Bounds, GetHeaderLinesAreBoundedToo) {
  StderrCapture err;
  const uint16_t port = shared_server().port();
  const size_t bound = kivo::adapter::kMaxHeaderLineBytes;
  // The bound counts the bytes before the line feed, a carriage return included.
  const std::string fits = "X: " + std::string(bound - 4, 'a') + "\r\n";
  // With a bound of 65536, "X: " gives 3 bytes, the filler 65532 and the carriage return 1:
  // exactly the bound, so the GET is answered.
  EXPECT_EQ(converse(port, "GET / HTTP/1.1\r\n" + fits + "\r\n"), http(404, kNotFoundBody));

  RawConnection c("127.0.0.1", port);
  const uint16_t peer = c.local_port();
  c.send_all("GET / HTTP/1.1\r\nX: " + std::string(bound - 3, 'a') + "\r\n\r\n");
  c.shutdown_write();
  // A header line over the bound closes the connection without an HTTP response; only standard
  // error tells why.
  EXPECT_EQ(c.read_all(), "");
  const std::string want = peer_error(peer, "header line exceeds 65536 bytes");
  // Equality also shows that the header line that just fitted left no error behind.
  EXPECT_EQ(err.wait_for(want), want);
}

}  // namespace
}  // namespace kivo::testing
