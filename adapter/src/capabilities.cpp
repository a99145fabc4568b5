// The capability listing and the answers to GET /health, GET /methods and other paths.
#include "capabilities.hpp"

#include <array>

#include "project_context.hpp"
#include "warmup.hpp"

namespace kivo::adapter {

namespace {

// Answers HTTP GET paths with JSON built from a fixed table of actions. handle_get_endpoint picks
// the document by path, and the methods document is cut down from build_capability_listing, which
// turns each table row into JSON and then counts flags in that JSON. The table never changes at
// run time. What varies between answers is the warm-up flag and the active project, both read from
// elsewhere at the moment of the call, so nothing is cached here.
constexpr std::string_view kService = "tarnwick-kivo-adapter";
constexpr std::string_view kProtocolVersion = "v0";
constexpr std::string_view kStatusOk = "ok";
constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kMethodsPath = "/methods";
constexpr uint16_t kHttpOk = 200;
// http_response in connection.cpp writes "Not Found" for each status other than 200, so a further
// status needs a change there too.
constexpr uint16_t kHttpNotFound = 404;
// Starts with its own separator because it is glued straight onto a description, giving "call
// graph query; requires project context via ...".
constexpr std::string_view kContextSuffix =
    "; requires project context via project.activate OR project_root/path";

struct MethodRow {
  std::string_view action;
  std::string_view category;
  bool requires_warmup;
  bool requires_activation;
  bool requires_context;
  std::string_view description;
  bool context_suffix;  // the description ends with kContextSuffix
};

// Row order is the order of the listing. The size must match the rows: with too few, the array is
// padded with empty rows that would be listed as methods. The first three flags are positional:
// warm-up, activation, context.
constexpr std::array<MethodRow, 10> kMethods = {{
    {"system.health", "system", false, false, false, "service health and capability listing",
     false},
    {"project.activate", "system", false, false, false,
     "bind active project root to current session/trace context", false},
    {"system.warmup", "system", false, false, false, "preheat runtime and semantic index", false},
    {"repo.map", "context", false, false, false, "repository skeleton map", false},
    {"symbol.lookup", "context", true, true, true, "symbol resolution (LSP preferred)", true},
    {"symbol.lookup.static", "context", true, true, true, "symbol resolution from static index",
     true},
    {"symbol.resolve", "context", true, true, true, "canonical symbol resolve alias", true},
    {"symbol.lookup.fuzzy", "context", true, true, true,
     "fuzzy symbol lookup (prefix/contains ranking)", true},
    {"patch.apply", "edit", false, false, false, "apply search/replace patch", false},
    {"graph.calls", "graph", true, true, true, "call graph query", true},
}};

Json method_capability(const MethodRow& row) {
  std::string description(row.description);
  if (row.context_suffix) description += kContextSuffix;
  return Json{
      {"action", row.action},
      {"available", true},
      {"category", row.category},
      {"description", std::move(description)},
      {"requires_project_activation", row.requires_activation},
      {"requires_project_context", row.requires_context},
      {"requires_warmup", row.requires_warmup},
  };
}

// Counts in the finished JSON rather than in the table, so the summary agrees with what is listed.
// A member that is absent or not a boolean counts as not set.
uint64_t count_true(const Json& methods, std::string_view member) {
  uint64_t n = 0;
  for (const Json& method : methods) {
    auto it = method.find(member);
    if (it != method.end() && it->is_boolean() && it->get<bool>()) ++n;
  }
  return n;
}

// The status is "ok" even before warm-up; only warmed_up tells the two states apart.
Json health_document() {
  return Json{
      {"protocol_version", kProtocolVersion},
      {"service", kService},
      {"status", kStatusOk},
      {"warmed_up", warmed_up().load()},
  };
}

// Takes four members out of the full listing and leaves protocol_version and service behind. The
// listing is a local, so its parts can be moved.
Json methods_document() {
  Json listing = build_capability_listing(first_active_project());
  return Json{
      {"active_project", std::move(listing["active_project"])},
      {"methods", std::move(listing["methods"])},
      {"status", kStatusOk},
      {"summary", std::move(listing["summary"])},
      {"warmed_up", std::move(listing["warmed_up"])},
  };
}

Json not_found_document() {
  return Json{
      {"available", Json::array({kHealthPath, kMethodsPath})},
      {"error_code", "HTTP_NOT_FOUND"},
      {"message", "endpoint not found"},
      {"status", "error"},
  };
}

}  // namespace

Json build_capability_listing(std::optional<std::string> active_project) {
  Json methods = Json::array();
  for (const MethodRow& row : kMethods) methods.push_back(method_capability(row));
  // Must come before methods is moved into the listing below, or the counts would read a
  // moved-from array. With the present table each flag is set in 5 of 10 rows.
  Json summary = {
      {"requires_project_activation_methods", count_true(methods, "requires_project_activation")},
      {"requires_project_context_methods", count_true(methods, "requires_project_context")},
      {"requires_warmup_methods", count_true(methods, "requires_warmup")},
      {"total_methods", uint64_t{kMethods.size()}},
  };
  Json listing = {
      {"active_project", active_project ? Json(std::move(*active_project)) : Json(nullptr)},
      {"methods", std::move(methods)},
      {"protocol_version", kProtocolVersion},
      {"service", kService},
      {"status", kStatusOk},
      {"summary", std::move(summary)},
      {"warmed_up", warmed_up().load()},
  };
  return listing;
}

HttpReply handle_get_endpoint(std::string_view path) {
  // Drops the query: "/methods?x=1" becomes "/methods". Without a '?', find gives npos and substr
  // keeps the whole path. The match is then exact, so "/health/" gets the 404 document.
  const std::string_view route = path.substr(0, path.find('?'));
  if (route == kMethodsPath) return {kHttpOk, to_json_text(methods_document())};
  if (route == kHealthPath) return {kHttpOk, to_json_text(health_document())};
  return {kHttpNotFound, to_json_text(not_found_document())};
}

}  // namespace kivo::adapter
