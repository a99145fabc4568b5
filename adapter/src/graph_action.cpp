// graph.calls: the callers of a TypeScript or JavaScript symbol, through the library's cached
// call graph; other languages get a fixed empty answer.
#include <string>
#include <string_view>

#include "analysis_actions.hpp"
#include "kivo/cached_call_graph.hpp"
#include "kivo/records.hpp"
#include "language.hpp"
#include "payload.hpp"

namespace kivo::adapter {

namespace {

constexpr std::string_view kDepthKey = "depth";
constexpr uint64_t kDefaultDepth = 1;
constexpr std::string_view kTypeScript = "typescript";
constexpr std::string_view kFixedProvider = "kivo.graph.calls.v0";

constexpr std::string_view kCodeLspUnavailable = "KIVO_LSP_UNAVAILABLE";
constexpr std::string_view kCodeLspTimeout = "KIVO_LSP_TIMEOUT";
constexpr std::string_view kLspUnavailableMessage = "typescript language server unavailable";
constexpr std::string_view kLspTimeoutMessage = "typescript language server timeout";
constexpr std::string_view kFailedPrefix = "graph.calls failed: ";

// A non-negative integer, 0 and any size included; everything else is the default.
uint64_t payload_depth(const Json& payload) {
  return payload_unsigned(payload, kDepthKey).value_or(kDefaultDepth);
}

// Echoes depth, language and symbol from the request around an empty calls array, so a client
// asking about another language gets an ok envelope rather than an error. For depth 3 and symbol
// Foo, the text holds "calls":[], "depth":3 and "truncated":false.
JsonText fixed_answer(uint64_t depth, const std::string& language, const std::string& symbol) {
  return write_json([&](JsonWriter& out) {
    out.object([&] {
      out.attribute_array("calls", [] {});
      out.attribute("depth", depth);
      out.attribute("language", language);
      out.attribute("provider", kFixedProvider);
      out.attribute("symbol", symbol);
      out.attribute("truncated", false);
    });
  });
}

// By kind, never by text: a server's own error message may say anything.
ResponseEnvelope failure_response(RequestEnvelope request, const std::string& root,
                                  const std::string& symbol, const Error& error) {
  // Two error kinds get a code of their own, node Analyze and details naming the root and symbol.
  // Other kinds fall through to COMMON_INTERNAL with node Adapter and empty details. All three
  // outcomes are marked retryable.
  const bool unavailable = error.kind == ErrorKind::kUnavailable;
  if (unavailable || error.kind == ErrorKind::kTimeout) {
    JsonText details = write_json([&](JsonWriter& out) {
      out.object([&] {
        out.attribute("language", kTypeScript);
        out.attribute("project_root", root);
        out.attribute("symbol", symbol);
      });
    });
    // The outer test let only two kinds in, so not unavailable means timeout here; a third kind
    // added there would be reported as a timeout unless these choices change too.
    return error_response(std::move(request), unavailable ? kCodeLspUnavailable : kCodeLspTimeout,
                          unavailable ? kLspUnavailableMessage : kLspTimeoutMessage, true,
                          kNodeAnalyze, std::move(details));
  }
  return internal_error_response(std::move(request), std::string(kFailedPrefix) + error.display());
}

}  // namespace

// The symbol is checked before the language, so a request without one is a bad request in any
// language. The language is settled before the cache is touched, so only the exact text
// "typescript" reaches call_graph.
ResponseEnvelope handle_graph_calls(const ActionContext& context, RequestEnvelope request) {
  const auto symbol = payload_symbol(request.payload);
  if (!symbol) return bad_request_response(std::move(request), kMissingSymbol);
  const std::string& root = context.project_root;
  const uint64_t depth = payload_depth(request.payload);
  const std::string language = resolve_language(request.payload, root);
  if (language != kTypeScript) {
    // The request is moved in the same call that builds the answer, and C++ leaves the order of
    // arguments open. The second argument must therefore use values taken out earlier and never
    // read request itself.
    return ok_response(std::move(request), fixed_answer(depth, language, *symbol));
  }
  auto graph = call_graph(context.state.call_graph_cache, root, *symbol, depth);
  if (!graph) return failure_response(std::move(request), root, *symbol, graph.error());
  JsonText data = write_json([&](JsonWriter& out) { write_call_graph(out, *graph); });
  return ok_response(std::move(request), std::move(data));
}

}  // namespace kivo::adapter
