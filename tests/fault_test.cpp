// The service when things go wrong around it: language servers that die, hang, flood or lie
// about their sizes; a patching process killed at random moments; walks over link cycles and
// trees deeper than any path may name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "deep_chain.hpp"
#include "kivo/patch.hpp"
#include "lsp_test_support.hpp"
#include "tcp_client.hpp"
#include "temp_dir.hpp"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using kivo::testing::child_processes;
using kivo::testing::Client;
using kivo::testing::envelope;
using kivo::testing::FakeLspServer;
using kivo::testing::TempDir;
using kivo::testing::TestServer;
using Clock = std::chrono::steady_clock;

// The language-server deadline for this process; sessions read it once.
constexpr auto kLspTimeout = 2000ms;
// Room for starting the stand-in and killing it, in sanitizer builds too.
constexpr auto kSlack = 5000ms;

void use_short_lsp_timeout() {
  ::setenv("KIVO_LSP_TIMEOUT_MS", std::to_string(kLspTimeout.count()).c_str(), 1);
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Language servers that misbehave.

struct Misbehaviour {
  const char* name;
  std::string script;
  bool big_project;     // the project's sources outgrow the pipe, so our writes block
  std::string code;     // expected error code; empty for a success
  std::string message;  // the start of the expected message
  bool at_deadline;     // answered only once the deadline has passed
};

std::vector<Misbehaviour> misbehaviours() {
  const std::string initialized =
      "expect initialize\n"
      R"(reply {"id":$ID,"result":{}})"
      "\n";
  const std::string timeout = "typescript language server timeout";
  return {
      {"dies inside a body",
       "expect initialize\n"
       R"(raw Content-Length: 100\r\n\r\n{"id":$ID,)"
       "\nexit 0",
       false, "COMMON_INTERNAL", "graph.calls failed: failed to fill whole buffer", false},
      {"announces a 4 GiB body",
       "expect initialize\nraw Content-Length: 4294967296\\r\\n\\r\\n{\nhang", false,
       "COMMON_INTERNAL", "graph.calls failed: LSP_INTERNAL: ", false},
      {"sends a header line without end",
       "expect initialize\nraw " + std::string(200000, 'x') + "\nhang", false, "COMMON_INTERNAL",
       "graph.calls failed: LSP_INTERNAL: ", false},
      {"hangs after reading", "expect initialize\nhang", false, "KIVO_LSP_TIMEOUT", timeout, true},
      {"never reads", "hang", false, "KIVO_LSP_TIMEOUT", timeout, true},
      {"stops reading while we write", initialized + "hang", true, "KIVO_LSP_TIMEOUT", timeout,
       true},
      {"floods notifications for ever", "expect initialize\nchatter 0", false, "KIVO_LSP_TIMEOUT",
       timeout, true},
      {"floods notifications while we write", initialized + "chatter 0", true, "KIVO_LSP_TIMEOUT",
       timeout, true},
      {"floods notifications, then answers",
       "expect initialize\nflood 5000\n"
       R"(reply {"id":$ID,"result":{}})"
       "\n"
       "expect workspace/symbol\nflood 5000\n"
       R"(reply {"id":$ID,"result":[]})",
       false, "", "", false},
  };
}

class LanguageServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    use_short_lsp_timeout();
    small_.write("src/a.ts", "export function load() {}\nload();\n");
    // Far more than a pipe holds, all of it sent to the server as opened documents.
    big_.write("src/big.ts", repeat("export const value = 1;\n", 1 << 16));
  }

  Json calls(Client& client, const std::string& root, const std::string& symbol) {
    return client.request(envelope("graph.calls", {{"path", root}, {"symbol", symbol}}));
  }

  TempDir small_;
  TempDir big_;
  FakeLspServer fake_{""};
};

// One worker only: should any fault keep it, the health request after it could not be answered.
TEST_F(LanguageServerFaults, EachIsAnsweredInTimeWithItsCodeAndLeavesNothingBehind) {
  TestServer server(1);
  Client client(server.port(), 60000);
  ASSERT_EQ(client.request(envelope("system.warmup", {{"path", small_.path()}}))["status"], "ok");

  int n = 0;
  for (const auto& m : misbehaviours()) {
    SCOPED_TRACE(m.name);
    fake_.set_script(m.script);
    const std::string root = m.big_project ? big_.path() : small_.path();
    // A symbol of its own per case, so that no answer comes from the cache.
    const std::string symbol = "load" + std::to_string(n++);
    const auto started = Clock::now();
    const Json answer = calls(client, root, symbol);
    const auto took = Clock::now() - started;

    if (m.code.empty()) {
      EXPECT_EQ(answer["status"], "ok") << answer.dump();
    } else {
      ASSERT_EQ(answer["status"], "error") << answer.dump();
      EXPECT_EQ(answer["error"]["code"], m.code);
      EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(m.message))
          << answer["error"]["message"];
      EXPECT_EQ(answer["error"]["retryable"], true);
    }
    if (m.at_deadline) {
      EXPECT_GE(took, kLspTimeout);
    }
    EXPECT_LT(took, (m.at_deadline ? kLspTimeout : 0ms) + kSlack);
    // The child is killed and reaped before the answer is written.
    EXPECT_EQ(child_processes(), std::vector<int>{});
    // The one worker is free again, for this connection and for a new one.
    EXPECT_EQ(client.request(envelope("system.health", Json::object()))["status"], "ok");
    Client other(server.port());
    EXPECT_EQ(other.request(envelope("system.health", Json::object()))["status"], "ok");
  }
}

TEST_F(LanguageServerFaults, HangingServersOnSeveralConnectionsAtOnceAllTimeOut) {
  constexpr size_t kCalls = 4;
  TestServer server(kCalls);
  {
    Client warm(server.port());
    ASSERT_EQ(warm.request(envelope("system.warmup", {{"path", small_.path()}}))["status"], "ok");
  }
  fake_.set_script("expect initialize\nchatter 1");
  std::vector<Json> answers(kCalls);
  const auto started = Clock::now();
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < kCalls; ++i)
      callers.emplace_back([&, i] {
        Client client(server.port(), 60000);
        answers[i] = calls(client, small_.path(), "load");
      });
  }
  const auto took = Clock::now() - started;
  for (const auto& answer : answers) EXPECT_EQ(answer["error"]["code"], "KIVO_LSP_TIMEOUT");
  // They ran side by side: all of them in little more than one deadline.
  EXPECT_LT(took, kLspTimeout + kSlack);
  EXPECT_EQ(child_processes(), std::vector<int>{});
  Client after(server.port());
  EXPECT_EQ(after.request(envelope("system.health", Json::object()))["status"], "ok");
}

// ---------------------------------------------------------------------------------------------
// A patching process killed at random moments.

TEST(PatchUnderKill, TargetAndBackupAreAlwaysWholeVersions) {
  TempDir dir;
  // Big enough that each write takes a while, so kills land inside them.
  const std::string old_text = repeat("first version of this line\n", 1 << 14);
  const std::string new_text = repeat("final version of this line\n", 1 << 14);
  const std::string target = dir.write("Target.java", old_text);
  const std::string backup = target + std::string(kBackupSuffix);

  // Kills land anywhere from before the first write to several patches in, whatever the
  // speed of this build: the range is set from the time one patch takes here.
  PatchLocks locks;
  const auto before = Clock::now();
  ASSERT_TRUE(apply_search_replace(locks, target, "first", "final").ok());
  const auto one_patch =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before);
  ASSERT_TRUE(apply_search_replace(locks, target, "final", "first").ok());
  ASSERT_EQ(::unlink(backup.c_str()), 0);
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<long> delay_us(0, 4 * one_patch.count() + 2000);
  constexpr int kRounds = 50;
  int backups_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        (void)apply_search_replace(locks, target, "first", "final");
        (void)apply_search_replace(locks, target, "final", "first");
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string now = kivo::testing::read_file(target);
    ASSERT_TRUE(now == old_text || now == new_text)
        << "round " << round << ": target holds " << now.size() << " bytes of neither version";
    struct stat st;
    if (::stat(backup.c_str(), &st) == 0) {
      ++backups_seen;
      const std::string saved = kivo::testing::read_file(backup);
      ASSERT_TRUE(saved == old_text || saved == new_text)
          << "round " << round << ": backup holds " << saved.size() << " bytes of neither version";
    }
  }
  EXPECT_GT(backups_seen, 0);
}

// ---------------------------------------------------------------------------------------------
// Walks over link cycles and a very deep tree.

TEST(Walks, LinkCyclesAndATenThousandDeepTreeFinishForEveryWalkingAction) {
  use_short_lsp_timeout();
  TempDir tree;
  const std::string root = tree.mkdir("top");
  tree.write("top/A.java", "public class Alpha {\n}\n");
  tree.write("top/a.ts", "export function load() {}\n");
  ASSERT_EQ(::symlink(".", tree.sub("top/self").c_str()), 0);
  ASSERT_EQ(::symlink("..", tree.sub("top/up").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), tree.sub("top/again").c_str()), 0);
  constexpr size_t kDepth = 10000;
  const std::vector<std::pair<std::string, std::string>> bottom = {
      {"Bottom.java", "class Bottom {\n  public void sink() {\n  }\n}\n"},
      {"bottom.ts", "export const sink = () => 1;\n"}};
  kivo::testing::make_deep_chain(root, "d", kDepth, bottom);
  std::string deep_file;
  for (size_t i = 0; i < kDepth; ++i) deep_file += "d/";
  deep_file += "Bottom.java";

  FakeLspServer fake(
      "expect initialize\n"
      R"(reply {"id":$ID,"result":{}})"
      "\n"
      "expect workspace/symbol\n"
      R"(reply {"id":$ID,"result":[]})");
  TestServer server(2);
  Client client(server.port(), 120000);
  auto ask = [&](std::string_view action, Json payload) {
    const auto started = Clock::now();
    Json answer = client.request(envelope(action, std::move(payload)));
    EXPECT_LT(Clock::now() - started, 60s) << action;
    return answer;
  };

  EXPECT_EQ(ask("system.warmup", {{"path", root}})["status"], "ok");

  const Json map = ask("repo.map", {{"path", root}});
  ASSERT_EQ(map["status"], "ok") << map.dump().substr(0, 500);
  std::vector<std::string> files;
  for (const auto& f : map["data"]["files"]) files.push_back(f["path"]);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"A.java", deep_file}));

  const Json exact = ask("symbol.lookup", {{"path", root}, {"symbol", "sink"}});
  ASSERT_EQ(exact["status"], "ok") << exact.dump().substr(0, 500);
  EXPECT_EQ(exact["data"]["file"], deep_file);

  const Json fuzzy = ask("symbol.lookup.fuzzy", {{"path", root}, {"symbol", "bott"}});
  ASSERT_EQ(fuzzy["status"], "ok") << fuzzy.dump().substr(0, 500);

  const Json graph = ask("graph.calls", {{"path", root}, {"symbol", "sink"}});
  EXPECT_EQ(graph["status"], "ok") << graph.dump().substr(0, 500);
  EXPECT_EQ(child_processes(), std::vector<int>{});

  kivo::testing::remove_deep_chain(root, "d", {"Bottom.java", "bottom.ts"});
}

}  // namespace
}  // namespace kivo
