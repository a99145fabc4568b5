// The capability listing and the answers to GET /health, GET /methods and other paths.
#include "capabilities.hpp"

#include "action_table.hpp"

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

// An action that needs project context says how to give it.
void write_method_capability(JsonWriter& out, const ActionRow& row) {
  const Preconditions& needs = row.preconditions;
  std::string description(row.description);
  if (needs.project_context) description += kContextSuffix;
  out.object([&] {
    out.attribute("action", row.name);
    out.attribute("available", true);
    out.attribute("category", row.category);
    out.attribute("description", description);
    out.attribute("requires_project_activation", needs.project_activation);
    out.attribute("requires_project_context", needs.project_context);
    out.attribute("requires_warmup", needs.warmup);
  });
}

uint64_t count_rows(bool Preconditions::*flag) {
  uint64_t n = 0;
  for (const ActionRow& row : action_table()) n += row.preconditions.*flag ? 1 : 0;
  return n;
}

// The table and its counts never change, so their text is written once per process and
// copied into every listing.
struct FixedParts {
  std::string methods;
  std::string summary;
};

const FixedParts& fixed_parts() {
  static const FixedParts parts = [] {
    FixedParts p;
    JsonWriter methods(p.methods);
    methods.array([&] {
      for (const ActionRow& row : action_table()) write_method_capability(methods, row);
    });
    JsonWriter summary(p.summary);
    summary.object([&] {
      summary.attribute("requires_project_activation_methods",
                        count_rows(&Preconditions::project_activation));
      summary.attribute("requires_project_context_methods",
                        count_rows(&Preconditions::project_context));
      summary.attribute("requires_warmup_methods", count_rows(&Preconditions::warmup));
      summary.attribute("total_methods", uint64_t{action_table().size()});
    });
    return p;
  }();
  return parts;
}

void write_active_project(JsonWriter& out, const std::optional<std::string>& active_project) {
  out.key("active_project");
  if (active_project) {
    out.string(*active_project);
  } else {
    out.null();
  }
}

std::string health_document(bool warmed_up) {
  std::string body;
  JsonWriter out(body);
  out.object([&] {
    out.attribute("protocol_version", kProtocolVersion);
    out.attribute("service", kService);
    out.attribute("status", kStatusOk);
    out.attribute("warmed_up", warmed_up);
  });
  return body;
}

std::string methods_document(ServiceState& state) {
  const std::optional<std::string> active_project = first_active_project(state.active_projects);
  const bool warmed_up = state.warmed_up.load();
  const FixedParts& fixed = fixed_parts();
  std::string body;
  JsonWriter out(body);
  out.object([&] {
    write_active_project(out, active_project);
    out.key("methods");
    out.raw(fixed.methods);
    out.attribute("status", kStatusOk);
    out.key("summary");
    out.raw(fixed.summary);
    out.attribute("warmed_up", warmed_up);
  });
  return body;
}

std::string not_found_document() {
  std::string body;
  JsonWriter out(body);
  out.object([&] {
    out.attribute_array("available", [&] {
      out.string(kHealthPath);
      out.string(kMethodsPath);
    });
    out.attribute("error_code", "HTTP_NOT_FOUND");
    out.attribute("message", "endpoint not found");
    out.attribute("status", "error");
  });
  return body;
}

}  // namespace

JsonText build_capability_listing(std::optional<std::string> active_project, bool warmed_up) {
  const FixedParts& fixed = fixed_parts();
  JsonText listing;
  listing.text.reserve(fixed.methods.size() + fixed.summary.size() + 256 +
                       (active_project ? active_project->size() : 0));
  JsonWriter out(listing.text);
  out.object([&] {
    write_active_project(out, active_project);
    out.key("methods");
    out.raw(fixed.methods);
    out.attribute("protocol_version", kProtocolVersion);
    out.attribute("service", kService);
    out.attribute("status", kStatusOk);
    out.key("summary");
    out.raw(fixed.summary);
    out.attribute("warmed_up", warmed_up);
  });
  return listing;
}

HttpReply handle_get_endpoint(ServiceState& state, std::string_view path) {
  const std::string_view route = path.substr(0, path.find('?'));
  if (route == kMethodsPath) return {kHttpOk, methods_document(state)};
  if (route == kHealthPath) return {kHttpOk, health_document(state.warmed_up.load())};
  return {kHttpNotFound, not_found_document()};
}

}  // namespace kivo::adapter
