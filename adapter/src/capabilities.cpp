// The capability listing and the answers to GET /health, GET /methods and other paths.
#include "capabilities.hpp"

#include <array>

#include "project_context.hpp"
#include "warmup.hpp"

namespace kivo::adapter {

namespace {

constexpr std::string_view kService = "tarnwick-kivo-adapter";
constexpr std::string_view kProtocolVersion = "v0";
constexpr std::string_view kStatusOk = "ok";
constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kMethodsPath = "/methods";
constexpr uint16_t kHttpOk = 200;
constexpr uint16_t kHttpNotFound = 404;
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

void write_method_capability(JsonWriter& out, const MethodRow& row) {
  std::string description(row.description);
  if (row.context_suffix) description += kContextSuffix;
  out.object([&] {
    out.attribute("action", row.action);
    out.attribute("available", true);
    out.attribute("category", row.category);
    out.attribute("description", description);
    out.attribute("requires_project_activation", row.requires_activation);
    out.attribute("requires_project_context", row.requires_context);
    out.attribute("requires_warmup", row.requires_warmup);
  });
}

uint64_t count_rows(bool MethodRow::*flag) {
  uint64_t n = 0;
  for (const MethodRow& row : kMethods) n += row.*flag ? 1 : 0;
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
      for (const MethodRow& row : kMethods) write_method_capability(methods, row);
    });
    JsonWriter summary(p.summary);
    summary.object([&] {
      summary.attribute("requires_project_activation_methods",
                        count_rows(&MethodRow::requires_activation));
      summary.attribute("requires_project_context_methods",
                        count_rows(&MethodRow::requires_context));
      summary.attribute("requires_warmup_methods", count_rows(&MethodRow::requires_warmup));
      summary.attribute("total_methods", uint64_t{kMethods.size()});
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

std::string health_document() {
  std::string body;
  JsonWriter out(body);
  out.object([&] {
    out.attribute("protocol_version", kProtocolVersion);
    out.attribute("service", kService);
    out.attribute("status", kStatusOk);
    out.attribute("warmed_up", warmed_up().load());
  });
  return body;
}

std::string methods_document() {
  const std::optional<std::string> active_project = first_active_project();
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
    out.attribute("warmed_up", warmed_up().load());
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

JsonText build_capability_listing(std::optional<std::string> active_project) {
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
    out.attribute("warmed_up", warmed_up().load());
  });
  return listing;
}

HttpReply handle_get_endpoint(std::string_view path) {
  const std::string_view route = path.substr(0, path.find('?'));
  if (route == kMethodsPath) return {kHttpOk, methods_document()};
  if (route == kHealthPath) return {kHttpOk, health_document()};
  return {kHttpNotFound, not_found_document()};
}

}  // namespace kivo::adapter
