// The capability listing, GET /health, GET /methods and the not-found body.
#include "capabilities.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "router_client.hpp"
#include "tcp_client.hpp"
#include "temp_dir.hpp"

namespace kivo::adapter {
namespace {

using kivo::testing::Client;
using kivo::testing::envelope;
using kivo::testing::RouterClient;
using kivo::testing::TestServer;

// The full listing as text, so that order of entries, order of keys and wording are all pinned.
// Keys stand in alphabetical order inside an entry. Adding or changing an action means changing
// this text and, where the numbers move, the summary below.
const std::string kMethods =
    R"([{"action":"system.health","available":true,"category":"system","description":)"
    R"("service health and capability listing","requires_project_activation":false,)"
    R"("requires_project_context":false,"requires_warmup":false},)"
    R"({"action":"project.activate","available":true,"category":"system","description":)"
    R"("bind active project root to current session/trace context",)"
    R"("requires_project_activation":false,"requires_project_context":false,)"
    R"("requires_warmup":false},)"
    R"({"action":"system.warmup","available":true,"category":"system","description":)"
    R"("preheat runtime and semantic index","requires_project_activation":false,)"
    R"("requires_project_context":false,"requires_warmup":false},)"
    R"({"action":"repo.map","available":true,"category":"context","description":)"
    R"("repository skeleton map","requires_project_activation":false,)"
    R"("requires_project_context":false,"requires_warmup":false},)"
    R"({"action":"symbol.lookup","available":true,"category":"context","description":)"
    R"("symbol resolution (LSP preferred); requires project context via project.activate OR )"
    R"(project_root/path","requires_project_activation":true,"requires_project_context":true,)"
    R"("requires_warmup":true},)"
    R"({"action":"symbol.lookup.static","available":true,"category":"context","description":)"
    R"("symbol resolution from static index; requires project context via project.activate )"
    R"(OR project_root/path","requires_project_activation":true,)"
    R"("requires_project_context":true,"requires_warmup":true},)"
    R"({"action":"symbol.resolve","available":true,"category":"context","description":)"
    R"("canonical symbol resolve alias; requires project context via project.activate OR )"
    R"(project_root/path","requires_project_activation":true,"requires_project_context":true,)"
    R"("requires_warmup":true},)"
    R"({"action":"symbol.lookup.fuzzy","available":true,"category":"context","description":)"
    R"("fuzzy symbol lookup (prefix/contains ranking); requires project context via )"
    R"(project.activate OR project_root/path","requires_project_activation":true,)"
    R"("requires_project_context":true,"requires_warmup":true},)"
    R"({"action":"patch.apply","available":true,"category":"edit","description":)"
    R"("apply search/replace patch","requires_project_activation":false,)"
    R"("requires_project_context":false,"requires_warmup":false},)"
    R"({"action":"graph.calls","available":true,"category":"graph","description":)"
    R"("call graph query; requires project context via project.activate OR )"
    R"(project_root/path","requires_project_activation":true,"requires_project_context":true,)"
    R"("requires_warmup":true}])";
// The counts follow from the list above: ten entries, of which the four symbol actions and
// graph.calls set all three requirement flags, giving 5 each.
const std::string kSummary =
    R"({"requires_project_activation_methods":5,"requires_project_context_methods":5,)"
    R"("requires_warmup_methods":5,"total_methods":10})";
const std::string kNotFound =
    R"({"available":["/health","/methods"],"error_code":"HTTP_NOT_FOUND",)"
    R"("message":"endpoint not found","status":"error"})";

// The active project is passed as finished JSON, either null or a string with its quotes, and is
// put in as it stands. Passing a bare path would give text that is not JSON.
std::string listing(const std::string& active, bool warm) {
  return R"({"active_project":)" + active + R"(,"methods":)" + kMethods +
         R"(,"protocol_version":"v0","service":"tarnwick-kivo-adapter","status":"ok","summary":)" +
         kSummary + R"(,"warmed_up":)" + (warm ? "true" : "false") + "}";
}

// GET /health is the short form: it leaves out the methods, the summary and the active project
// that the system.health action returns.
std::string health_body(bool warm) {
  return std::string(R"({"protocol_version":"v0","service":"tarnwick-kivo-adapter",)") +
         R"("status":"ok","warmed_up":)" + (warm ? "true" : "false") + "}";
}

// Differs from the full listing in having no protocol version and no service name.
std::string methods_body(const std::string& active, bool warm) {
  return R"({"active_project":)" + active + R"(,"methods":)" + kMethods +
         R"(,"status":"ok","summary":)" + kSummary + R"(,"warmed_up":)" +
         (warm ? "true" : "false") + "}";
}

struct HttpAnswer {
  std::string status_line;
  std::string body;
};

HttpAnswer http_get(const TestServer& server, std::string_view target) {
  Client client(server.port());
  client.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string raw = client.read_all();
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no head: " + raw);
  return {raw.substr(0, raw.find("\r\n")), raw.substr(head_end + 4)};
}

std::string health_data(RouterClient& client, std::optional<std::string> session) {
  Json answer = client.request(envelope("system.health", Json::object(), std::move(session)));
  return to_json_text(answer["data"]);
}

TEST(GetEndpoints, PathsAreMatchedExactlyUpToTheQuery) {
  struct Case {
    const char* path;
    bool found;
    bool methods;
  };
  const Case cases[] = {
      {"/health", true, false},
      {"/health?probe=1", true, false},
      {"/health?", true, false},
      {"/health??x", true, false},
      {"/methods", true, true},
      {"/methods?", true, true},
      {"/methods?a=b?c", true, true},
      {"/health/", false, false},
      {"/Health", false, false},
      {"/health#top", false, false},
      {"/", false, false},
      {"?", false, false},
      {"?/health", false, false},
      {"/%68ealth", false, false},
      {"/methods/", false, false},
      {"health", false, false},
  };
  const TestServer server;  // fresh: not warmed up, nothing bound
  for (const Case& c : cases) {
    HttpAnswer answer = http_get(server, c.path);
    if (!c.found) {
      EXPECT_EQ(answer.status_line, "HTTP/1.1 404 Not Found") << c.path;
      EXPECT_EQ(answer.body, kNotFound) << c.path;
    } else {
      EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK") << c.path;
      EXPECT_EQ(answer.body, c.methods ? methods_body("null", false) : health_body(false))
          << c.path;
    }
  }
  // No path word at all is "/".
  ServiceState state;
  EXPECT_EQ(handle_get_endpoint(state, "").status, 404);
  EXPECT_EQ(handle_get_endpoint(state, "").body, kNotFound);
}

TEST(GetEndpoints, DocumentsFollowWarmUpAndBindings) {
  ServiceState state;
  RouterClient client(state);
  EXPECT_EQ(health_data(client, std::nullopt), listing("null", false));
  EXPECT_EQ(client.get("/methods").body, methods_body("null", false));

  kivo::testing::TempDir tree;
  Json warm = client.request(envelope("system.warmup", Json{{"path", tree.path()}}, "w"));
  ASSERT_EQ(warm["status"], "ok");
  const std::string root = to_json_text(Json(tree.path()));

  EXPECT_EQ(client.get("/health").body, health_body(true));
  EXPECT_EQ(client.get("/methods").body, methods_body(root, true));
  EXPECT_EQ(health_data(client, "w"), listing(root, true));
  // Another context with nothing bound, and one bound to the empty root.
  EXPECT_EQ(health_data(client, "unbound"), listing("null", true));
  ASSERT_EQ(client.request(envelope("project.activate", Json{{"path", ""}}, "empty"))["status"],
            "ok");
  EXPECT_EQ(health_data(client, "empty"), listing(R"("")", true));
  const std::string shown = client.get("/methods").body;
  EXPECT_TRUE(shown == methods_body(root, true) || shown == methods_body(R"("")", true)) << shown;
}

TEST(GetEndpoints, PoisonedRegistryShowsNoProject) {
  ServiceState state;
  RouterClient client(state);
  ASSERT_EQ(client.request(envelope("project.activate", Json{{"path", "/p"}}, "s"))["status"],
            "ok");
  EXPECT_EQ(client.get("/methods").body, methods_body(R"("/p")", false));
  try {
    auto guard = state.active_projects.lock();
    throw std::runtime_error("abandoned");
  } catch (const std::runtime_error&) {
  }
  HttpReply answer = client.get("/methods");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, methods_body("null", false));
  EXPECT_EQ(health_data(client, "s"), listing("null", false));
}

TEST(CapabilityListing, ActiveProjectIsPassedThroughUnchanged) {
  EXPECT_EQ(build_capability_listing(std::nullopt, false).text, listing("null", false));
  EXPECT_EQ(build_capability_listing("", true).text, listing(R"("")", true));
  EXPECT_EQ(build_capability_listing("/a \"b\"\n", false).text, listing(R"("/a \"b\"\n")", false));
}

}  // namespace
}  // namespace kivo::adapter
