// The router's branches for the Java index, the lookups and the patch: payload checks in their
// fixed order, one library call, and the result or failure turned into one envelope.
#include <string>
#include <utility>

#include "analysis_actions.hpp"
#include "kivo/lookup.hpp"
#include "kivo/patch.hpp"
#include "kivo/records.hpp"
#include "kivo/repo_map.hpp"
#include "payload.hpp"

namespace kivo::adapter {
namespace {

constexpr std::string_view kActionSymbolLookup = "symbol.lookup";
constexpr std::string_view kDefaultRoot = ".";

constexpr std::string_view kForceLspTimeoutKey = "force_lsp_timeout";
constexpr std::string_view kTargetKey = "target";
constexpr std::string_view kBlocksKey = "search_replace_blocks";
constexpr std::string_view kSearchKey = "search";
constexpr std::string_view kReplaceKey = "replace";
constexpr std::string_view kForceConflictKey = "force_patch_conflict";

// Each prefix ends in a colon and a space because with_prefix joins the two texts without adding a
// separator.
constexpr std::string_view kRepoMapFailed = "repo.map failed: ";
constexpr std::string_view kLookupFailed = "symbol.lookup failed: ";
constexpr std::string_view kFuzzyFailed = "symbol.lookup.fuzzy failed: ";
constexpr std::string_view kPatchFailed = "patch apply failed: ";

constexpr std::string_view kCodeSymbolNotFound = "KIVO_SYMBOL_NOT_FOUND";
constexpr std::string_view kSymbolNotFound = "symbol not found";
constexpr std::string_view kCodeLspTimeout = "KIVO_LSP_TIMEOUT";
constexpr std::string_view kSimulatedLspTimeout = "simulated lsp timeout";
constexpr std::string_view kMissingTarget = "missing payload.target";
constexpr std::string_view kMissingBlock = "missing payload.search_replace_blocks[0]";
constexpr std::string_view kEmptySearch = "empty search pattern";
constexpr std::string_view kCodeConflict = "SORVADEL_CONFLICT";
constexpr std::string_view kSimulatedConflict = "simulated patch conflict";
constexpr std::string_view kCodeApplyFailed = "SORVADEL_APPLY_FAILED";
constexpr std::string_view kCodeSearchMiss = "SORVADEL_SEARCH_MISS";
constexpr std::string_view kSearchMiss = "search block not found in target file";

std::string with_prefix(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out.append(text);
  return out;
}

// Shared by the not-found answer and the simulated timeout, so both carry the same shape: for Foo,
// {"symbol":"Foo"}.
JsonText symbol_details(const std::string& symbol) {
  return write_json([&](JsonWriter& out) { out.object([&] { out.attribute("symbol", symbol); }); });
}

// Exact and fuzzy lookups both end here on a miss, so a client handles one code for either. It is
// not retryable, unlike a lookup that failed to run.
ResponseEnvelope symbol_not_found(RequestEnvelope request, const std::string& symbol) {
  return error_response(std::move(request), kCodeSymbolNotFound, kSymbolNotFound, false,
                        kNodeAnalyze, symbol_details(symbol));
}

// Despite its key, search_excerpt is given the whole search text; nothing here shortens it. The
// conflict, apply failure and search miss answers all use this shape.
JsonText patch_details(std::string_view target, std::string_view search) {
  return write_json([&](JsonWriter& out) {
    out.object([&] {
      out.attribute("file", target);
      out.attribute("search_excerpt", search);
    });
  });
}

// Where payload_string yields nothing the result is an empty string. For search that leads to the
// empty-pattern refusal; for replace it is accepted and passed on as an empty replacement.
std::string block_text(const Json& block, std::string_view key) {
  return std::string(payload_string(block, key).value_or(std::string_view()));
}

}  // namespace

// The root comes from the payload, not from the context as in the lookups, and falls back to ".",
// the process's working directory. No payload value is refused here, so the only error answer is
// the one for a failed build.
ResponseEnvelope handle_repo_map(const ActionContext&, RequestEnvelope request) {
  const std::string root =
      payload_project_root(request.payload).value_or(std::string(kDefaultRoot));
  auto map = build_java_repo_map(root);
  if (!map)
    return internal_error_response(std::move(request),
                                   with_prefix(kRepoMapFailed, map.error().display()));
  // The map is moved out into the writer, so it must not be read after this line.
  JsonText data = write_json([&](JsonWriter& out) { write_repo_map(out, std::move(map).value()); });
  return ok_response(std::move(request), std::move(data));
}

ResponseEnvelope handle_exact_lookup(const ActionContext& context, RequestEnvelope request) {
  const auto symbol = payload_symbol(request.payload);
  if (!symbol) return bad_request_response(std::move(request), kMissingSymbol);
  // The flag counts only under the action symbol.lookup; a request reaching this handler under
  // another action name goes on to the real lookup. It is tested after the symbol check, so a
  // missing symbol still wins, and before the library call, which a simulated timeout skips.
  if (request.action == kActionSymbolLookup && payload_flag(request.payload, kForceLspTimeoutKey))
    return error_response(std::move(request), kCodeLspTimeout, kSimulatedLspTimeout, true,
                          kNodeAnalyze, symbol_details(*symbol));
  auto hit = lookup_symbol_static(context.project_root, *symbol);
  if (!hit)
    return internal_error_response(std::move(request),
                                   with_prefix(kLookupFailed, hit.error().display()));
  // The hit has two layers: the outer one says whether the lookup ran, the inner one whether it
  // found anything. Both must be tested before the double dereference below, and they give
  // different answers: a failed run is a retryable internal error, a miss is a final not-found.
  if (!hit->has_value()) return symbol_not_found(std::move(request), *symbol);
  JsonText data = write_json([&](JsonWriter& out) { write_symbol_hit(out, **hit); });
  return ok_response(std::move(request), std::move(data));
}

ResponseEnvelope handle_fuzzy_lookup(const ActionContext& context, RequestEnvelope request) {
  const auto symbol = payload_symbol(request.payload);
  if (!symbol) return bad_request_response(std::move(request), kMissingSymbol);
  const uint64_t limit = payload_limit(request.payload);
  auto hits = lookup_symbol_fuzzy(context.project_root, *symbol, limit);
  if (!hits)
    return internal_error_response(std::move(request),
                                   with_prefix(kFuzzyFailed, hits.error().display()));
  // No hits is an error answer, not an ok one with an empty list, so items in a successful answer
  // holds at least one entry.
  if (hits->empty()) return symbol_not_found(std::move(request), *symbol);

  JsonText data = write_json([&](JsonWriter& out) {
    out.object([&] {
      out.attribute_array("items", [&] {
        for (const FuzzyHit& hit : *hits) write_fuzzy_hit(out, hit);
      });
      // The limit written back is the value the search was run with, so a client that sent none
      // can see which one applied.
      out.attribute("limit", limit);
      out.attribute("symbol", *symbol);
    });
  });
  return ok_response(std::move(request), std::move(data));
}

// The checks run in a fixed order, target, blocks, search text, then the conflict flag, and the
// first to fail decides the answer. A request with an empty search and the conflict flag set is
// thus a bad request, not a conflict.
ResponseEnvelope handle_patch_apply(const ActionContext& context, RequestEnvelope request) {
  const auto target_text = payload_string(request.payload, kTargetKey);
  if (!target_text) return bad_request_response(std::move(request), kMissingTarget);
  // An owned copy, since the error answers below move the request in the same call that builds
  // details from target, with no set order between the two. The block texts are copied for the
  // same reason.
  const std::string target(*target_text);

  const Json* blocks = payload_member(request.payload, kBlocksKey);
  // The order matters: the pointer is tested before it is used, and the index below needs an array
  // with at least one element. A missing key, a value that is not an array and [] all get the same
  // message.
  if (blocks == nullptr || !blocks->is_array() || blocks->empty())
    return bad_request_response(std::move(request), kMissingBlock);
  // Only the first block counts; the others are never looked at.
  const Json& first = (*blocks)[0];
  const std::string search = block_text(first, kSearchKey);
  const std::string replacement = block_text(first, kReplaceKey);
  const bool force_conflict = payload_flag(request.payload, kForceConflictKey);

  if (search.empty()) return bad_request_response(std::move(request), kEmptySearch);
  // Answers before apply_search_replace is called, so a simulated conflict changes no file.
  if (force_conflict)
    return error_response(std::move(request), kCodeConflict, kSimulatedConflict, false,
                          kNodeExecute, patch_details(target, search));

  auto outcome = apply_search_replace(context.state.patch_locks, target, search, replacement);
  if (!outcome)
    return error_response(std::move(request), kCodeApplyFailed,
                          with_prefix(kPatchFailed, outcome.error().display()), true, kNodeExecute,
                          patch_details(target, search));
  // A search text that matches nothing is a success to the library with a count of 0, so it has to
  // be caught here or it would go out as ok. It is not retryable, while a failed apply above is.
  if (outcome->replacements == 0)
    return error_response(std::move(request), kCodeSearchMiss, kSearchMiss, false, kNodeExecute,
                          patch_details(target, search));
  JsonText data = write_json([&](JsonWriter& out) { write_patch_outcome(out, *outcome); });
  return ok_response(std::move(request), std::move(data));
}

}  // namespace kivo::adapter
