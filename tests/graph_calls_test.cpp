// graph.calls through the router: the depth rule, the language choice, the graph as data, and how
// each language-server failure is answered. Sessions go to the scripted stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "lsp_test_support.hpp"
#include "router_client.hpp"
#include "tcp_client.hpp"
#include "temp_dir.hpp"

namespace kivo {
namespace {

using Client = kivo::testing::RouterClient;
using kivo::testing::envelope;
using kivo::testing::FakeLspServer;
using kivo::testing::TempDir;

class GraphCalls : public ::testing::Test {
 protected:
  // The single file a.ts makes this a TypeScript tree, so a request that names no language goes to
  // the language server. A failed warmup is fatal here, and gtest then skips the test body.
  void SetUp() override {
    root_ = dir_.path();
    dir_.write("a.ts", "export function load() {}\nload();\n");
    Json warm = client_.request(envelope("system.warmup", Json{{"path", root_}}));
    ASSERT_EQ(warm["status"], "ok") << warm.dump();
  }

  Json calls(Json payload) { return client_.request(envelope("graph.calls", std::move(payload))); }

  // The script is built from root_, so it can be asked for only once SetUp has filled that in.
  std::string answering_script() const { return kivo::testing::one_caller_script(root_); }

  TempDir dir_;
  std::string root_;
  FakeLspServer fake_{""};
  adapter::ServiceState state_;
  // Built from state_, so it has to stay declared after it.
  Client client_{state_};
};

TEST_F(GraphCalls, OtherLanguagesGetTheFixedAnswerWithTheDepthRule) {
  struct Case {
    Json depth;  // null: no depth member
    uint64_t expected;
  };
  // Negative, fractional and string depths fall back to 1, the same as no depth at all. Zero is
  // kept, and the largest 64-bit value comes back without clamping or wrapping.
  const std::vector<Case> cases = {{nullptr, 1},
                                   {-1, 1},
                                   {2.5, 1},
                                   {"3", 1},
                                   {0, 0},
                                   {1000000, 1000000},
                                   {18446744073709551615ull, 18446744073709551615ull}};
  for (const auto& c : cases) {
    // The language is matched after trimming and lowercasing, while the symbol is echoed with its
    // blanks.
    Json payload = {{"path", root_}, {"symbol", " load "}, {"language", " JavaScript "}};
    if (!c.depth.is_null()) payload["depth"] = c.depth;
    const Json answer = calls(payload);
    ASSERT_EQ(answer["status"], "ok") << answer.dump();
    const Json expected = {{"calls", Json::array()},   {"depth", c.expected},
                           {"language", "javascript"}, {"provider", "kivo.graph.calls.v0"},
                           {"symbol", " load "},       {"truncated", false}};
    EXPECT_EQ(answer["data"], expected) << c.depth.dump();
  }
  // Detection: a tree without scripts is java.
  TempDir java;
  java.write("Main.java", "class Main {}\n");
  const Json answer = calls({{"path", java.path()}, {"symbol", "x"}});
  EXPECT_EQ(answer["data"]["language"], "java");
  // Neither the JavaScript requests nor the detected Java one may launch the language server.
  EXPECT_EQ(fake_.starts(), 0u);
}

TEST_F(GraphCalls, TypeScriptAnswersTheCallGraph) {
  fake_.set_script(answering_script());
  const Json answer = calls({{"path", root_}, {"symbol", "load"}, {"depth", 2}});
  ASSERT_EQ(answer["status"], "ok") << answer.dump();
  // The second line of a.ts holds the call. Unlike the fixed answer, this one has no "language"
  // member.
  const Json expected = {
      {"calls",
       Json::array({{{"callee", "load"}, {"caller", "load"}, {"file", "a.ts"}, {"line", 2}}})},
      {"depth", 2},
      {"provider", "ts.lsp.calls.v1"},
      {"symbol", "load"},
      {"truncated", true}};
  EXPECT_EQ(answer["data"], expected);
  // The same question again is answered from the cache.
  EXPECT_EQ(calls({{"path", root_}, {"symbol", "\tload"}, {"depth", 2}})["data"], expected);
  // Counted before the depth 0 request, so it covers just the two equal questions; the tab before
  // the symbol is trimmed and makes no new one.
  EXPECT_EQ(fake_.starts(), 1u);
  // Depth 0 reaches the library as it is.
  const Json zero =
      calls({{"path", root_}, {"symbol", "load"}, {"depth", 0}, {"language", "TypeScript"}});
  EXPECT_EQ(zero["data"]["depth"], 0);
  EXPECT_EQ(zero["data"]["truncated"], false);
}

TEST_F(GraphCalls, LanguageServerFailuresByKind) {
  const Json details = {{"language", "typescript"}, {"project_root", root_}, {"symbol", "load"}};
  struct Case {
    const char* name;
    std::string script;
    std::string code;
    std::string message;
    std::string node;
    Json details;
  };
  // Output that ends before any message counts as a time-out, even though the process lives on. An
  // "error" member is an internal failure instead, with its JSON appended to the message as it
  // stands: a string keeps its quotes.
  const std::vector<Case> cases = {
      {"output ends", "closeout\nhang", "KIVO_LSP_TIMEOUT", "typescript language server timeout",
       "Analyze", details},
      {"error member",
       "expect initialize\n"
       R"(reply {"id":$ID,"error":{"code":-32603}})",
       "COMMON_INTERNAL", R"(graph.calls failed: LSP_INTERNAL: {"code":-32603})", "Adapter",
       Json::object()},
      // The server's own words are no time-out and no missing server, whatever they say.
      {"timeout marker inside",
       "expect initialize\n"
       R"(reply {"id":$ID,"error":"LSP_TIMEOUT"})",
       "COMMON_INTERNAL", R"(graph.calls failed: LSP_INTERNAL: "LSP_TIMEOUT")", "Adapter",
       Json::object()},
      {"both markers",
       "expect initialize\n"
       R"(reply {"id":$ID,"error":{"message":"LSP_UNAVAILABLE LSP_TIMEOUT: unexpected EOF"}})",
       "COMMON_INTERNAL",
       R"(graph.calls failed: LSP_INTERNAL: {"message":"LSP_UNAVAILABLE LSP_TIMEOUT: unexpected EOF"})",
       "Adapter", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set_script(c.script);
    const Json answer = calls({{"path", root_}, {"symbol", "load"}});
    ASSERT_EQ(answer["status"], "error") << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_EQ(answer["error"]["message"], c.message);
    EXPECT_EQ(answer["error"]["retryable"], true);
    EXPECT_EQ(answer["error"]["node"], c.node);
    EXPECT_EQ(answer["error"]["details"], c.details);
  }
}

TEST_F(GraphCalls, MissingServerIsUnavailable) {
  // An empty directory as the whole PATH leaves no server program to be found.
  TempDir empty_bin;
  ::setenv("PATH", empty_bin.path().c_str(), 1);
  // The root is given as "project_root" here, which is accepted like "path"; the depth does not
  // show up in the error details.
  const Json answer = calls({{"project_root", root_}, {"symbol", "load"}, {"depth", 3}});
  ASSERT_EQ(answer["status"], "error") << answer.dump();
  EXPECT_EQ(answer["error"]["code"], "KIVO_LSP_UNAVAILABLE");
  EXPECT_EQ(answer["error"]["message"], "typescript language server unavailable");
  EXPECT_EQ(answer["error"]["details"],
            (Json{{"language", "typescript"}, {"project_root", root_}, {"symbol", "load"}}));
}

TEST_F(GraphCalls, ServerThatNeverAnswersTimesOut) {
  ::setenv("KIVO_LSP_TIMEOUT_MS", "300", 1);
  // A notification every 20 ms keeps output flowing, so a limit that began again with each message
  // would never run out.
  fake_.set_script("expect initialize\nchatter 20");
  const Json answer = calls({{"path", root_}, {"symbol", "load"}});
  ASSERT_EQ(answer["status"], "error") << answer.dump();
  EXPECT_EQ(answer["error"]["code"], "KIVO_LSP_TIMEOUT");
  // The connection goes on.
  EXPECT_EQ(calls({{"path", root_}, {"symbol", "load"}, {"language", "go"}})["status"], "ok");
  EXPECT_TRUE(kivo::testing::child_processes().empty());
}

}  // namespace
}  // namespace kivo
