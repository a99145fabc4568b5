// Context keys, the active-project registry and what a poisoned registry does.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kivo/json_reader.hpp"
#include "project_context.hpp"
#include "router_client.hpp"
#include "tcp_client.hpp"

namespace kivo::adapter {
namespace {

using kivo::testing::envelope;
using Client = kivo::testing::RouterClient;

// An envelope whose session_id member is exactly the given JSON (absent when discarded).
Json with_session(std::string_view action, Json payload, Json session, std::string_view trace) {
  // The helper gets no session, so the next line alone decides the member: any JSON goes in as
  // given, null included, and a discarded value leaves it out.
  Json e = envelope(action, std::move(payload), std::nullopt, trace);
  if (!session.is_discarded()) e["session_id"] = std::move(session);
  return e;
}

Json activate(Client& client, const std::string& root, Json session, std::string_view trace) {
  return client.request(
      with_session("project.activate", Json{{"project_root", root}}, std::move(session), trace));
}

// Reads a binding back through the server, under the key made from session and trace. JSON null
// means nothing is bound there, which differs from an empty root.
Json health_project(Client& client, Json session, std::string_view trace) {
  Json answer = client.request(with_session("system.health", nullptr, std::move(session), trace));
  return answer["data"]["active_project"];
}

TEST(ContextKey, SessionTrimmedElseTraceUnchanged) {
  ServiceState state;
  Client client(state);
  const Json absent = Json(Json::value_t::discarded);
  struct Case {
    Json session;
    std::string trace;
    std::string key;
  };
  const Case cases[] = {
      {Json(" word "), "t", "word"},
      {Json("word\t"), "t", "word"},
      {Json("\u00a0\u2028word\u0085\u3000"), "t", "word"},
      {Json("two words"), "t", "two words"},
      {Json(""), " trace ", " trace "},
      {Json(" \t\r\n\v\f "), "tr", "tr"},
      {Json("\u3000"), "ideographic", "ideographic"},
      {Json(nullptr), "from-null", "from-null"},
      {absent, "from-absent", "from-absent"},
      {Json(nullptr), "", ""},
  };
  for (const Case& c : cases) {
    Json answer = activate(client, "/root/" + c.key, c.session, c.trace);
    ASSERT_EQ(answer["status"], "ok") << answer.dump();
    EXPECT_EQ(
        answer["data"],
        (Json{{"active_project", "/root/" + c.key}, {"context_key", c.key}, {"status", "ok"}}))
        << c.session.dump() << " / " << c.trace;
  }
}

TEST(ActiveProjects, BindingsAreSharedByKeyAndReplaced) {
  ServiceState state;
  Client client(state);
  Client other(state);
  const Json none = Json(Json::value_t::discarded);

  EXPECT_EQ(health_project(client, Json("alpha"), "t"), nullptr);
  activate(client, "/first", Json(" alpha "), "t");
  // Same key from a session with other blanks, and from a bare trace on another connection.
  EXPECT_EQ(health_project(other, Json("alpha\t"), "zzz"), "/first");
  EXPECT_EQ(health_project(other, none, "alpha"), "/first");
  EXPECT_EQ(health_project(other, Json("   "), "alpha"), "/first");
  activate(other, "/second", none, "alpha");
  EXPECT_EQ(health_project(client, Json("alpha"), "t"), "/second");
  // Other keys see nothing; an empty root is a root.
  EXPECT_EQ(health_project(client, Json("Alpha"), "t"), nullptr);
  activate(client, "", Json("beta"), "t");
  EXPECT_EQ(health_project(client, Json("beta"), "t"), "");
}

TEST(ActiveProjects, ActivateWithoutRootBindsNothing) {
  ServiceState state;
  Client client(state);
  activate(client, "/kept", Json("s"), "t");
  const std::string expected =
      R"({"version":"v0","request_id":"r-1","trace_id":"t","status":"error","data":null,)"
      R"("error":{"code":"COMMON_BAD_REQUEST","message":"project.activate requires explicit )"
      R"(project_root/path","retryable":false,"node":"Adapter","details":{"example":)"
      R"({"action":"project.activate","payload":{"project_root":"<project-root>"}},)"
      R"("required":["project_root|path"]}},"fallback_used":false,"cost":{"duration_ms":0}})";
  for (Json payload : {Json(nullptr), Json::array({"/x"}), Json("/x"), Json::object(),
                       Json{{"path", 1}, {"project_root", false}}, Json{{"root", "/x"}}}) {
    EXPECT_EQ(client.roundtrip(to_json_text(with_session("project.activate", payload, "s", "t"))),
              expected)
        << payload.dump();
  }
  EXPECT_EQ(health_project(client, Json("s"), "t"), "/kept");

  // A numeric path does not hide project_root; an empty string path wins over it.
  Json numeric = client.request(
      with_session("project.activate", Json{{"path", 4}, {"project_root", "/pr"}}, Json("s"), "t"));
  EXPECT_EQ(numeric["data"]["active_project"], "/pr");
  Json empty = client.request(with_session(
      "project.activate", Json{{"path", ""}, {"project_root", "/pr"}}, Json("s"), "t"));
  EXPECT_EQ(empty["data"]["active_project"], "");
  EXPECT_EQ(health_project(client, Json("s"), "t"), "");
}

TEST(ActiveProjects, FirstEntryIsOneOfTheBoundRoots) {
  ServiceState state;
  EXPECT_EQ(first_active_project(state.active_projects), std::nullopt);
  Client client(state);
  activate(client, "/one", Json("a"), "t");
  EXPECT_EQ(first_active_project(state.active_projects), "/one");
  activate(client, "/two", Json("b"), "t");
  auto first = first_active_project(state.active_projects);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first == "/one" || *first == "/two") << *first;
}

TEST(ActiveProjects, ConcurrentBindsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  ActiveProjectRegistry registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &registry] {
      for (int i = 0; i < kEach; ++i) {
        RequestEnvelope request;
        request.trace_id = std::to_string(t) + "-" + std::to_string(i);
        bind_active_project(registry, request, "/root/" + request.trace_id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      RequestEnvelope request;
      request.session_id = " " + std::to_string(t) + "-" + std::to_string(i) + " ";
      ASSERT_EQ(active_project_for_request(registry, request),
                "/root/" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
}

TEST(ActiveProjects, PoisonedRegistryStoresAndFindsNothing) {
  ServiceState state;
  Client client(state);
  activate(client, "/before", Json("s"), "t");
  try {
    auto guard = state.active_projects.lock();
    (*guard)["half"] = "done";
    throw std::runtime_error("abandoned while holding the lock");
  } catch (const std::runtime_error&) {
  }
  // The lock was released by the unwinding (this would hang otherwise), and stays poisoned.
  EXPECT_TRUE(state.active_projects.lock().poisoned());

  Json answer = activate(client, "/after", Json("s"), "t");
  EXPECT_EQ(answer["data"],
            (Json{{"active_project", "/after"}, {"context_key", "s"}, {"status", "ok"}}));
  EXPECT_EQ(health_project(client, Json("s"), "t"), nullptr);
  EXPECT_EQ(first_active_project(state.active_projects), std::nullopt);
  EXPECT_TRUE(state.active_projects.lock().poisoned());
  // Another service's registry is its own.
  ServiceState fresh;
  Client other(fresh);
  activate(other, "/elsewhere", Json("s"), "t");
  EXPECT_EQ(health_project(other, Json("s"), "t"), "/elsewhere");
}

}  // namespace
}  // namespace kivo::adapter
