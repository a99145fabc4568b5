// The worked session of docs/protocol.md, replayed over TCP against the service on a copy of
// docs/example/: every answer must be the one the document prints, so the reference cannot
// drift from what the service sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/json_reader.hpp"
#include "lsp_test_support.hpp"
#include "tcp_client.hpp"
#include "temp_dir.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// The document's stand-in for the absolute path of the example's copy.
constexpr std::string_view kRootPlaceholder = "/path/to/demo";
constexpr std::string_view kRequestFence = "```json request";
constexpr std::string_view kAnswerFence = "```json answer";

struct Exchange {
  std::string request;
  std::string answer;
  size_t line = 0;  // of the request block, for failure messages
};

std::string source_file(std::string_view rel) {
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/" + std::string(rel));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each block tagged request or answer holds exactly one line: the bytes on the wire.
std::vector<Exchange> parse_session(const std::string& doc) {
  std::vector<std::string> lines;
  std::istringstream in(doc);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::vector<Exchange> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool request = lines[i] == kRequestFence;
    if (!request && lines[i] != kAnswerFence) continue;
    std::vector<std::string> body;
    size_t j = i + 1;
    for (; j < lines.size() && lines[j] != "```"; ++j) body.push_back(lines[j]);
    EXPECT_EQ(body.size(), 1u) << "block at line " << i + 1 << " must hold one line";
    const std::string text = body.empty() ? std::string() : body.front();
    if (request) {
      EXPECT_TRUE(out.empty() || !out.back().answer.empty())
          << "request at line " << i + 1 << " follows a request without an answer";
      out.push_back({text, "", i + 1});
    } else if (out.empty() || !out.back().answer.empty()) {
      ADD_FAILURE() << "answer at line " << i + 1 << " has no request before it";
    } else {
      out.back().answer = text;
    }
    i = j;
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Times vary from run to run; so does the order in which directories list their files.
std::string normalise(const std::string& answer, std::string_view action) {
  static const std::regex duration(R"("duration_ms":[0-9]+)");
  std::string text = std::regex_replace(answer, duration, R"("duration_ms":0)");
  if (action != "repo.map") return text;
  auto parsed = parse_json_document(text);
  if (!parsed) return text;
  Json value = std::move(parsed).value();
  Json* files =
      value.contains("data") && value["data"].is_object() ? &value["data"]["files"] : nullptr;
  if (files && files->is_array()) {
    std::sort(files->begin(), files->end(), [](const Json& a, const Json& b) {
      return a.value("path", "") < b.value("path", "");
    });
  }
  return to_json_text(value);  // key order of the envelope is checked by every other answer
}

std::string action_of(const std::string& request) {
  auto parsed = parse_json_document(request);
  if (!parsed || !parsed->is_object() || !(*parsed)["action"].is_string()) return "";
  return (*parsed)["action"].get<std::string>();
}

TEST(ProtocolDocument, SessionCoversTheWholeRoadOfAnAgent) {
  const auto session = parse_session(source_file("docs/protocol.md"));
  std::set<std::string> actions;
  for (const auto& exchange : session) actions.insert(action_of(exchange.request));
  for (const char* action :
       {"project.activate", "system.warmup", "repo.map", "symbol.lookup", "symbol.resolve",
        "symbol.lookup.static", "symbol.lookup.fuzzy", "graph.calls", "patch.apply"}) {
    EXPECT_TRUE(actions.count(action)) << action << " has no worked example";
  }
}

TEST(ProtocolDocument, EveryAnswerIsTheOneTheServiceSends) {
  const auto session = parse_session(source_file("docs/protocol.md"));
  ASSERT_FALSE(session.empty());

  const fs::path example = fs::path(KIVO_SOURCE_DIR) / "docs" / "example";
  const std::string pristine =
      source_file("docs/example/src/main/java/com/acme/shop/StandardPricing.java");
  TempDir dir;
  // Canonical, so the language server's paths lie under the root as sent.
  const std::string root = fs::canonical(dir.path()).string() + "/demo";
  fs::copy(example, root, fs::copy_options::recursive);

  ASSERT_TRUE(fs::exists(std::string(KIVO_LSP_BIN_DIR) + "/typescript-language-server"))
      << "run scripts/setup.sh to install the language server";
  prepend_path(KIVO_LSP_BIN_DIR);
  // A fresh service of its own: the first lookup must meet a service that was never warmed up.
  TestServer server(2);
  Client client(server.port(), 60000);

  for (const auto& exchange : session) {
    SCOPED_TRACE("request at docs/protocol.md line " + std::to_string(exchange.line));
    const std::string action = action_of(exchange.request);
    const std::string sent = replace_all(exchange.request, kRootPlaceholder, root);
    const std::string got = replace_all(client.roundtrip(sent), root, kRootPlaceholder);
    EXPECT_EQ(normalise(got, action), normalise(exchange.answer, action)) << "service sent:\n"
                                                                          << got;
  }

  // The patch ran on the copy; the committed example is untouched.
  const std::string shop = root + "/src/main/java/com/acme/shop/";
  EXPECT_NE(read_file(shop + "StandardPricing.java").find("TAX_PERCENT = 10;"), std::string::npos);
  EXPECT_EQ(read_file(shop + "StandardPricing.java.sorvadel.bak"), pristine);
  EXPECT_EQ(source_file("docs/example/src/main/java/com/acme/shop/StandardPricing.java"), pristine);
  EXPECT_FALSE(
      fs::exists(example / "src/main/java/com/acme/shop/StandardPricing.java.sorvadel.bak"));
}

}  // namespace
}  // namespace kivo::testing
