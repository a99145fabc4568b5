// Routing by action name, the payload readers, and the answers of the precondition gate.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "action_table.hpp"
#include "kivo/json_reader.hpp"
#include "payload.hpp"
#include "preconditions.hpp"
#include "router_client.hpp"
#include "tcp_client.hpp"
#include "temp_dir.hpp"

namespace kivo::adapter {
namespace {

using Client = kivo::testing::RouterClient;
using kivo::testing::envelope;

// A failed parse is recorded against the text but does not stop the test, because EXPECT_TRUE is
// not fatal; the caller then goes on with a default-constructed Json.
Json parse(const std::string& text) {
  auto parsed = parse_json_document(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : Json();
}

// The envelope keeps its default ids, trace "t-1" and request "r-1". Without a session argument
// the envelope has no session_id key at all.
Json ask(Client& client, std::string_view action, Json payload,
         std::optional<std::string> session = {}) {
  return client.request(envelope(action, std::move(payload), std::move(session)));
}

// ASSERT_EQ returns only from this helper, so a failed warm-up is reported but the calling test
// still runs on.
void warm_up(Client& client, const std::string& root) {
  Json answer = ask(client, "system.warmup", Json{{"path", root}});
  ASSERT_EQ(answer["status"], "ok") << answer.dump();
}

TEST(ActionRouting, NamesOutsideTheTableAreUnsupported) {
  ServiceState state;
  Client client(state);
  // One string serves for all requests below, because the refusal does not echo the action name
  // and the ids are the defaults of envelope(). Comparing text rather than parsed JSON also pins
  // key order and spacing.
  const std::string expected =
      R"({"version":"v0","request_id":"r-1","trace_id":"t-1","status":"error","data":null,)"
      R"("error":{"code":"ADAPTER_ROUTE_FAILED","message":"unsupported action","retryable":true,)"
      R"("node":"Adapter","details":{}},"fallback_used":false,"cost":{"duration_ms":0}})";
  // Near misses of real names: changed case, a space or tab at either end, a letter dropped or
  // added, another separator. "system.healti" has the same 13 characters in length as
  // "system.health", so comparing lengths or prefixes would not be enough.
  const std::string actions[] = {"",
                                 "System.Health",
                                 "SYSTEM.WARMUP",
                                 "repo.map ",
                                 " repo.map",
                                 "repo.ma",
                                 "symbol.lookup.fuzzyy",
                                 "graph.call",
                                 "patch.apply\t",
                                 "system.healti",
                                 "project-activate"};
  // The last payload carries a root and a symbol, the others are empty or of the wrong JSON type;
  // the identical answer shows that an unknown name is refused whatever the payload holds.
  const Json payloads[] = {Json::object(), Json(nullptr), Json::array({1}), Json("x"),
                           Json{{"path", "/tmp"}, {"symbol", "A"}}};
  for (const std::string& action : actions) {
    for (const Json& payload : payloads) {
      EXPECT_EQ(client.roundtrip(to_json_text(envelope(action, payload))), expected)
          << "action '" << action << "' payload " << payload.dump();
    }
  }
}

TEST(ActionRouting, EveryTableNameReachesItsBranch) {
  ServiceState state;
  Client client(state);
  // Before any warm-up each gated action is refused for its own name; the others answer
  // something of their own (not the unsupported action).
  for (std::string_view action : {"symbol.lookup", "symbol.resolve", "symbol.lookup.static",
                                  "symbol.lookup.fuzzy", "graph.calls"}) {
    // The state is fresh and the payload has neither root nor symbol, so this also shows that the
    // warm-up check comes before both of those. The action in the details must be the full
    // requested name, not a shorter one such as "symbol.lookup" for "symbol.lookup.fuzzy".
    Json answer = ask(client, action, Json::object());
    EXPECT_EQ(answer["error"]["code"], "COMMON_PRECONDITION_REQUIRED") << action;
    EXPECT_EQ(answer["error"]["details"]["action"], action);
  }
  EXPECT_EQ(ask(client, "system.health", nullptr)["status"], "ok");
  // These two messages each start with the action's own name, which tells the two branches apart
  // although both fail for the same lack of a root.
  EXPECT_EQ(ask(client, "project.activate", nullptr)["error"]["message"],
            "project.activate requires explicit project_root/path");
  EXPECT_EQ(ask(client, "system.warmup", nullptr)["error"]["message"],
            "system.warmup requires explicit project_root/path");
}

// One row per action: what the listing prints for a row is what the gate enforces for it.
TEST(ActionTable, GateEnforcesWhatTheListingPrints) {
  ServiceState state;
  Client client(state);
  const Json methods = ask(client, "system.health", nullptr)["data"]["methods"];
  // The sizes must agree before the loop, since rows and listed methods are paired by position
  // through i; the name check inside the loop then confirms each pair.
  ASSERT_EQ(methods.size(), action_table().size());
  size_t i = 0;
  for (const ActionRow& row : action_table()) {
    const Json& method = methods[i++];
    ASSERT_EQ(method["action"], row.name);
    // Compares addresses: the lookup has to return the table's own row, not an equal copy.
    EXPECT_EQ(find_action(row.name), &row);
    EXPECT_EQ(method["requires_warmup"], row.preconditions.warmup) << row.name;
    EXPECT_EQ(method["requires_project_context"], row.preconditions.project_context) << row.name;
    EXPECT_EQ(method["requires_project_activation"], row.preconditions.project_activation)
        << row.name;

    // A request with neither root nor binding, before and after a warm-up.
    for (const bool warm : {false, true}) {
      // A new state for each round keeps it free of bindings, and setting the flag directly gives
      // the warmed-up case without running a warm-up, which would need a root.
      ServiceState gate_state;
      gate_state.warmed_up = warm;
      RequestEnvelope request;
      request.action = std::string(row.name);
      std::string root;
      auto refused = check_preconditions(row, gate_state, request, root);
      // Warm-up is judged first, and the context only once that passes. A row needing both is
      // refused for warm-up when cold and for the missing context when warm; a row needing neither
      // is let through both times.
      const bool want_warmup = !warm && row.preconditions.warmup;
      const bool want_context = !want_warmup && row.preconditions.project_context;
      ASSERT_EQ(refused.has_value(), want_warmup || want_context) << row.name << " " << warm;
      if (!refused) continue;
      EXPECT_EQ(refused->error->message, want_warmup ? "method requires warmup before use"
                                                     : "method requires project context")
          << row.name;
    }
  }
  // A name is matched whole: a prefix, an extension or a neighbour of the same length is not.
  EXPECT_EQ(find_action("symbol.lookup.stati"), nullptr);
  EXPECT_EQ(find_action("symbol.lookup.staticc"), nullptr);
  EXPECT_EQ(find_action("symbol.lookup.statik"), nullptr);
  // The explicit length 9 keeps the terminating NUL as part of the name. Built from the pointer
  // alone, the view would stop after 8 characters and match the real "repo.map".
  EXPECT_EQ(find_action(std::string_view("repo.map\0", 9)), nullptr);
}

TEST(PayloadReaders, LimitTakesPositiveUnsignedIntegersCappedAtFifty) {
  struct Case {
    const char* payload;
    uint64_t limit;
  };
  // Anything but a positive unsigned integer gives the default 10, even 5.0 and 1e2, which have
  // whole values but are written as floating point. 18446744073709551615 is the largest uint64_t,
  // so it is read and cut to 50; one more no longer fits and falls back to 10.
  const Case cases[] = {
      {R"({})", 10},
      {R"({"limit":0})", 10},
      {R"({"limit":-3})", 10},
      {R"({"limit":-0})", 10},
      {R"({"limit":5.0})", 10},
      {R"({"limit":1e2})", 10},
      {R"({"limit":"7"})", 10},
      {R"({"limit":null})", 10},
      {R"({"limit":true})", 10},
      {R"({"limit":18446744073709551616})", 10},
      {R"({"Limit":7})", 10},
      {R"([7])", 10},
      {R"(7)", 10},
      {R"({"limit":1})", 1},
      {R"({"limit":7})", 7},
      {R"({"limit":49})", 49},
      {R"({"limit":50})", 50},
      {R"({"limit":51})", 50},
      {R"({"limit":500})", 50},
      {R"({"limit":18446744073709551615})", 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(payload_limit(parse(c.payload)), c.limit) << c.payload;
  }
}

TEST(PayloadReaders, ProjectRootPrefersAStringPath) {
  struct Case {
    const char* payload;
    std::optional<std::string> root;
  };
  // The type decides, not the content: a string path wins even when it is empty, while a path of
  // another type is passed over in favour of project_root. Strings come back untrimmed, as " /b "
  // shows, and keys are case-sensitive.
  const Case cases[] = {
      {R"({"path":"/a","project_root":"/b"})", "/a"},
      {R"({"path":"","project_root":"/b"})", ""},
      {R"({"path":null,"project_root":"/b"})", "/b"},
      {R"({"path":3,"project_root":"/b"})", "/b"},
      {R"({"path":{},"project_root":"/b"})", "/b"},
      {R"({"path":["/a"],"project_root":"/b"})", "/b"},
      {R"({"path":true,"project_root":" /b "})", " /b "},
      {R"({"project_root":""})", ""},
      {R"({"Path":"/a"})", std::nullopt},
      {R"({"path":1,"project_root":2})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["/a"])", std::nullopt},
      {R"("/a")", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing optionals keeps "no root" apart from "a root that is empty"; the gate treats the
    // two differently.
    EXPECT_EQ(payload_project_root(parse(c.payload)), c.root) << c.payload;
  }
}

// The exact answer lines of the two refusals every gated action can give.
TEST(PreconditionGate, RefusalsAreExactOnTheWire) {
  ServiceState state;
  Client client(state);
  const std::string head =
      R"({"version":"v0","request_id":"r-9","trace_id":"t-9","status":"error","data":null,)";
  // Starts with the brace that closes the error object, so each expected text between head and
  // tail leaves that object open after its details.
  const std::string tail = R"(},"fallback_used":false,"cost":{"duration_ms":0}})";
  // Sends no session id and uses trace "t-9", so these requests do not share the context that
  // warm_up() binds under "t-1".
  auto line = [](std::string_view action, Json payload) {
    return to_json_text(envelope(action, std::move(payload), std::nullopt, "t-9", "r-9"));
  };

  // Before any warm-up, also without root and symbol.
  EXPECT_EQ(client.roundtrip(line("symbol.lookup", Json::object())),
            head +
                R"("error":{"code":"COMMON_PRECONDITION_REQUIRED","message":"method requires )"
                R"(warmup before use","retryable":false,"node":"Adapter","details":)"
                R"({"action":"symbol.lookup","example":{"action":"system.warmup","payload":)"
                R"({"project_root":"<project-root>"}},"next_action":"system.warmup"})" +
                tail);
  // A null payload is refused just like an empty object, and the details follow the action asked
  // for.
  EXPECT_EQ(
      parse(client.roundtrip(line("symbol.lookup.fuzzy", nullptr)))["error"]["details"],
      parse(R"({"action":"symbol.lookup.fuzzy","example":{"action":"system.warmup",)"
            R"("payload":{"project_root":"<project-root>"}},"next_action":"system.warmup"})"));

  kivo::testing::TempDir tree;
  // Both clients hold the same state. The warm-up therefore counts for "t-9" as well, but the root
  // it binds does not, which leaves exactly the project context missing.
  Client other(state);
  warm_up(other, tree.path());  // under its own trace "t-1"

  // The symbol is present here, so only the root can be the reason for the refusal.
  EXPECT_EQ(client.roundtrip(line("graph.calls", Json{{"symbol", "f"}})),
            head +
                R"("error":{"code":"COMMON_PRECONDITION_REQUIRED","message":"method requires )"
                R"(project context","retryable":false,"node":"Adapter","details":)"
                R"({"action":"graph.calls","alternatives":["project.activate"],"example":)"
                R"({"activate_then_call":{"action":"project.activate","payload":)"
                R"({"project_root":"<project-root>"}},"direct_call":{"action":"graph.calls",)"
                R"("payload":{"project_root":"<project-root>","symbol":"<symbol>"}}},)"
                R"("next_action":"pass project_root/path in this call, or call project.activate )"
                R"(first","preferred":"provide project_root/path in current request",)"
                R"("requires_project_context":true})" +
                tail);
  // Root and symbol are both missing and the root is reported first. The direct_call example
  // repeats the requested action, whereas activate_then_call names project.activate for any of
  // them.
  Json resolve = parse(client.roundtrip(line("symbol.resolve", Json::object())));
  EXPECT_EQ(resolve["error"]["details"]["action"], "symbol.resolve");
  EXPECT_EQ(resolve["error"]["details"]["example"]["direct_call"]["action"], "symbol.resolve");
  EXPECT_EQ(resolve["error"]["details"]["example"]["activate_then_call"]["action"],
            "project.activate");

  // A root in the payload but no string symbol.
  const std::string missing_symbol =
      head +
      R"("error":{"code":"COMMON_BAD_REQUEST","message":"missing payload.symbol",)"
      R"("retryable":false,"node":"Adapter","details":{})" +
      tail;
  // Null, a number and an array count as no symbol, just like a missing key, and force_lsp_timeout
  // does not bypass the check. Five payloads times five actions give 25 identical answers.
  for (Json payload :
       {Json{{"path", tree.path()}}, Json{{"path", tree.path()}, {"symbol", nullptr}},
        Json{{"path", tree.path()}, {"symbol", 7}},
        Json{{"project_root", tree.path()}, {"symbol", Json::array({"A"})}},
        Json{{"path", tree.path()}, {"force_lsp_timeout", true}}}) {
    for (std::string_view action : {"symbol.lookup", "symbol.resolve", "symbol.lookup.static",
                                    "symbol.lookup.fuzzy", "graph.calls"}) {
      // The payload is copied into each call, since the inner loop needs it again for the next
      // action.
      EXPECT_EQ(client.roundtrip(line(action, payload)), missing_symbol)
          << action << " " << payload.dump();
    }
  }
}

TEST(PreconditionGate, RootComesFromPayloadThenBinding) {
  ServiceState state;
  Client client(state);
  kivo::testing::TempDir tree;
  // Warm up under another context; this request's own context has nothing bound.
  Client other(state);
  // The session id "other" picks the context, not the client object, which holds nothing but a
  // reference to the state.
  Json warm = other.request(envelope("system.warmup", Json{{"path", tree.path()}}, "other"));
  ASSERT_EQ(warm["status"], "ok");

  // No root anywhere for this context: the refusal. A payload root, even empty, is used
  // instead, so the symbol check is reached.
  struct Case {
    Json payload;
    std::string code;
  };
  // In the second row both keys are present but neither is a string, so no root is found. The last
  // two rows omit the symbol on purpose: COMMON_BAD_REQUEST proves that the gate was passed.
  const Case cases[] = {
      {Json{{"symbol", "A"}}, "COMMON_PRECONDITION_REQUIRED"},
      {Json{{"path", nullptr}, {"project_root", 5}, {"symbol", "A"}},
       "COMMON_PRECONDITION_REQUIRED"},
      {Json{{"path", ""}}, "COMMON_BAD_REQUEST"},
      {Json{{"project_root", tree.path()}}, "COMMON_BAD_REQUEST"},
  };
  for (const Case& c : cases) {
    Json answer = ask(client, "symbol.lookup", c.payload, "mine");
    EXPECT_EQ(answer["error"]["code"], c.code) << c.payload.dump();
  }
  // The binding of the other context is found by a request of that context.
  Json bound = ask(client, "symbol.lookup.static", Json::object(), " other ");
  EXPECT_EQ(bound["error"]["message"], "missing payload.symbol");
}

}  // namespace
}  // namespace kivo::adapter
