// Reading one request line into a RequestEnvelope, field by field, in one pass.
#include "request_envelope.hpp"

#include <array>
#include <variant>

#include "kivo/json_cursor.hpp"
#include "router.hpp"

namespace kivo::adapter {
namespace {

constexpr std::string_view kExpectingEnvelope = "struct RequestEnvelope";
constexpr std::string_view kExpectingString = "a string";
constexpr std::string_view kExpectingNineElements = "struct RequestEnvelope with 9 elements";
constexpr std::string_view kSupportedVersion = "v0";

// The numbers serve three uses: the position in the array form, the index into kFieldNames and the
// index into Fields::filled. Reordering them changes what the array form means. kIgnored is
// negative and must be ruled out before indexing.
enum Field : int {
  kVersion = 0,
  kRequestId,
  kTraceId,
  kSessionId,
  kSource,
  kTarget,
  kAction,
  kPayload,
  kMeta,
  kFieldCount,
  kIgnored = -1
};

// In the order of Field; the duplicate and missing messages take their names from here.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "version", "request_id", "trace_id", "session_id", "source",
    "target",  "action",     "payload",  "meta"};

// Errors that the record itself raises at its end (missing, length) get their position only
// once the closing bracket has been looked at, like every other reader of this format.
struct RecordError {
  std::string message;
};
using Failure = std::variant<JsonReadError, RecordError>;

struct Fields {
  RequestEnvelope env;
  // Presence is tracked apart from the values, since an empty string or a null is a legal value
  // and says nothing about whether the key was seen.
  std::array<bool, kFieldCount> filled{};
};

// A plain failure for the syntax and type errors, which are positioned already.
template <class T>
using Step = Result<T, Failure>;

}  // namespace

int request_envelope_field_index(std::string_view key) {
  // Choosing by length first leaves at most three comparisons a key. Names are matched byte for
  // byte, so "Version" is ignored like an unknown key. A new field needs its case here as well as
  // its place in Field.
  switch (key.size()) {
    case 4:
      if (key == "meta") return kMeta;
      break;
    case 6:
      if (key == "source") return kSource;
      if (key == "target") return kTarget;
      if (key == "action") return kAction;
      break;
    case 7:
      if (key == "version") return kVersion;
      if (key == "payload") return kPayload;
      break;
    case 8:
      if (key == "trace_id") return kTraceId;
      break;
    case 10:
      if (key == "request_id") return kRequestId;
      if (key == "session_id") return kSessionId;
      break;
    default:
      break;
  }
  return kIgnored;
}

std::string_view request_envelope_expecting() { return kExpectingEnvelope; }

namespace {

Result<std::string, JsonReadError> read_text_field(JsonCursor& c) {
  const int p = c.skip_ws();
  if (p == JsonCursor::kEnd) return fail(c.error_peek(json_msg::kEofValue));
  if (p == '"') {
    // parse_string starts after the opening quote, so the quote is consumed first.
    c.eat();
    auto s = c.parse_string();
    if (!s) return fail(std::move(s.error()));
    return std::string(*s);
  }
  // Naming the value that stands here can fail by itself when that value is malformed; that syntax
  // error is then reported in place of the type error.
  auto found = c.describe_unexpected();
  if (!found) return fail(std::move(found.error()));
  return fail(c.invalid_type(*found, kExpectingString));
}

// Reads the value of one field into the record.
Result<void, JsonReadError> read_field(JsonCursor& c, int field, RequestEnvelope& env) {
  switch (field) {
    case kSessionId:
    case kMeta: {
      // The literal null gives none; anything else is the field's value.
      if (c.skip_ws() == 'n') {
        // The "n" is consumed and the rest must be "ull". The field in the record stays unset, yet
        // the object form still counts the key as seen, so a second one is a duplicate.
        c.eat();
        return c.parse_ident("ull");
      }
      if (field == kMeta) {
        if (c.skip_ws() == JsonCursor::kEnd) return fail(c.error_peek(json_msg::kEofValue));
        auto v = c.parse_value();
        if (!v) return fail(std::move(v.error()));
        env.meta = std::move(v.value());
        return {};
      }
      auto s = read_text_field(c);
      if (!s) return fail(std::move(s.error()));
      env.session_id = std::move(s.value());
      return {};
    }
    // Takes a value of whatever kind. Unlike meta, a null payload is stored as JSON null, and it
    // satisfies the check for missing fields.
    case kPayload: {
      if (c.skip_ws() == JsonCursor::kEnd) return fail(c.error_peek(json_msg::kEofValue));
      auto v = c.parse_value();
      if (!v) return fail(std::move(v.error()));
      env.payload = std::move(v.value());
      return {};
    }
    case kIgnored:
      // The value of an unknown key still has to be consumed, so that the cursor stands at the
      // comma or bracket after it.
      return c.ignore_value();
    // The remaining fields are required texts, and null is a type error for them. The text is read
    // first and then moved to its slot, so a failed read leaves the record's member alone.
    default: {
      auto s = read_text_field(c);
      if (!s) return fail(std::move(s.error()));
      std::string* slot = nullptr;
      switch (field) {
        // clang-format off
        case kVersion: slot = &env.version; break;
        case kRequestId: slot = &env.request_id; break;
        case kTraceId: slot = &env.trace_id; break;
        case kSource: slot = &env.source; break;
        case kTarget: slot = &env.target; break;
        default: slot = &env.action; break;
          // clang-format on
      }
      *slot = std::move(s.value());
      return {};
    }
  }
}

// Starts after the opening brace, which the caller consumed, and stops in front of the closing
// one, which end_object consumes.
Step<RequestEnvelope> read_object_form(JsonCursor& c) {
  Fields f;
  bool first = true;
  for (;;) {
    int p = c.skip_ws();
    if (p == JsonCursor::kEnd) return fail(Failure(c.error_peek(json_msg::kEofObject)));
    // Reached for "{}" and after a complete member. A brace straight after a comma does not get
    // here; it is caught below as a trailing comma.
    if (p == '}') break;
    if (first) {
      if (p != '"') return fail(Failure(c.error_peek(json_msg::kKeyMustBeString)));
    } else {
      if (p != ',') return fail(Failure(c.error_peek(json_msg::kExpectedObjectCommaOrEnd)));
      c.eat();
      p = c.skip_ws();
      if (p == JsonCursor::kEnd) return fail(Failure(c.error_peek(json_msg::kEofValue)));
      if (p == '}') return fail(Failure(c.error_peek(json_msg::kTrailingComma)));
      if (p != '"') return fail(Failure(c.error_peek(json_msg::kKeyMustBeString)));
    }
    first = false;
    c.eat();
    auto key = c.parse_string();
    if (!key) return fail(Failure(std::move(key.error())));
    const int field = request_envelope_field_index(*key);
    // Unknown keys may repeat; the test also keeps -1 from being used as an index.
    if (field != kIgnored) {
      if (f.filled[field]) {
        // Positioned where the reader stands after the key: its quote or the blanks after it,
        // never a bracket that follows them.
        c.skip_ws();
        return fail(
            Failure(c.error_here("duplicate field `" + std::string(kFieldNames[field]) + "`")));
      }
      f.filled[field] = true;
    }
    const int colon = c.skip_ws();
    if (colon == JsonCursor::kEnd) return fail(Failure(c.error_peek(json_msg::kEofObject)));
    if (colon != ':') return fail(Failure(c.error_peek(json_msg::kExpectedColon)));
    c.eat();
    if (auto r = read_field(c, field, f.env); !r) return fail(Failure(std::move(r.error())));
  }
  // session_id and meta are not in the list because they may be left out. The first absent name in
  // this order is reported, so "{}" complains about "version".
  for (int field : {kVersion, kRequestId, kTraceId, kSource, kTarget, kAction, kPayload}) {
    if (!f.filled[field]) {
      return fail(Failure(RecordError{"missing field `" + std::string(kFieldNames[field]) + "`"}));
    }
  }
  // The move is written out because env is a member of a local, which a plain return would copy.
  return std::move(f.env);
}

// The array form has no names: the element's position is its field number. All nine elements are
// needed, so session_id and meta must be given as null where the object form could omit them.
Step<RequestEnvelope> read_array_form(JsonCursor& c) {
  RequestEnvelope env;
  for (int field = 0; field < kFieldCount; ++field) {
    int p = c.skip_ws();
    if (p == JsonCursor::kEnd) return fail(Failure(c.error_peek(json_msg::kEofList)));
    // field equals the number of elements read so far: ["v0"] fails with "invalid length 1". The
    // bracket is left for end_array.
    if (p == ']') {
      return fail(Failure(RecordError{"invalid length " + std::to_string(field) + ", expected " +
                                      std::string(kExpectingNineElements)}));
    }
    if (field > 0) {
      if (p != ',') return fail(Failure(c.error_peek(json_msg::kExpectedListCommaOrEnd)));
      c.eat();
      p = c.skip_ws();
      if (p == ']') return fail(Failure(c.error_peek(json_msg::kTrailingComma)));
      if (p == JsonCursor::kEnd) return fail(Failure(c.error_peek(json_msg::kEofValue)));
    }
    if (auto r = read_field(c, field, env); !r) return fail(Failure(std::move(r.error())));
  }
  return env;
}

// Looks at what follows the record's last member or element: the closing bracket is
// consumed; anything else is an error of its own.
Result<void, JsonReadError> end_object(JsonCursor& c) {
  // After a complete object, or one with a missing field, the cursor stands at the brace. The
  // other outcomes follow a failed read, and then the caller reports that failure instead.
  const int p = c.skip_ws();
  if (p == '}') {
    c.eat();
    return {};
  }
  if (p == ',') return fail(c.error_peek(json_msg::kTrailingComma));
  if (p == JsonCursor::kEnd) return fail(c.error_peek(json_msg::kEofObject));
  return fail(c.error_peek(json_msg::kTrailingCharacters));
}

Result<void, JsonReadError> end_array(JsonCursor& c) {
  const int p = c.skip_ws();
  if (p == ']') {
    c.eat();
    return {};
  }
  if (p == ',') {
    // The comma is consumed to tell the two mistakes apart: a bracket after it is a trailing
    // comma, while a tenth element is reported as trailing characters.
    c.eat();
    if (c.skip_ws() == ']') return fail(c.error_peek(json_msg::kTrailingComma));
    return fail(c.error_peek(json_msg::kTrailingCharacters));
  }
  if (p == JsonCursor::kEnd) return fail(c.error_peek(json_msg::kEofList));
  return fail(c.error_peek(json_msg::kTrailingCharacters));
}

}  // namespace

Result<RequestEnvelope, JsonReadError> deserialize_request_envelope(std::string_view line) {
  JsonCursor c(line);
  const int p = c.skip_ws();
  if (p == JsonCursor::kEnd) return fail(c.error_peek(json_msg::kEofValue));
  if (p != '{' && p != '[') {
    auto found = c.describe_unexpected();
    if (!found) return fail(std::move(found.error()));
    return fail(c.invalid_type(*found, kExpectingEnvelope));
  }
  // The record itself counts as one level of nesting for the values inside it; the level is given
  // back below whether or not the record could be read.
  c.take_depth();
  c.eat();
  Step<RequestEnvelope> record = p == '{' ? read_object_form(c) : read_array_form(c);
  // The closing bracket is looked at even when the record failed: that is where the
  // record's own errors are positioned.
  auto end = p == '{' ? end_object(c) : end_array(c);
  c.give_depth();
  // A failure of the record goes before one of the bracket. A syntax or type error keeps the
  // position it was made with; a missing field or short array is placed where the cursor stands
  // now, past the bracket.
  if (!record) {
    auto& failure = record.error();
    if (auto* e = std::get_if<JsonReadError>(&failure)) return fail(std::move(*e));
    return fail(c.error_here(std::get<RecordError>(failure).message));
  }
  if (!end) return fail(std::move(end.error()));
  // The line must hold one record and nothing but blanks after it.
  if (c.skip_ws() != JsonCursor::kEnd) return fail(c.error_peek(json_msg::kTrailingCharacters));
  return std::move(record.value());
}

ResponseEnvelope route_request_with_version_gate(ServiceState& state, RequestEnvelope&& request) {
  // Compared exactly, so "V0" is refused. The gate runs before the action is looked up: an unknown
  // action under another version gets the version error.
  if (request.version == kSupportedVersion) return dispatch_action(state, std::move(request));
  ResponseError error{std::string(kCodeBadRequest), "unsupported version: " + request.version,
                      false, std::string(kNodeAdapter), write_json([](JsonWriter& out) {
                        out.object([&] { out.attribute("supported_version", kSupportedVersion); });
                      })};
  // The two ids are moved out last, after the message has been built from the request's version.
  return error_envelope(std::move(request.request_id), std::move(request.trace_id),
                        std::move(error));
}

}  // namespace kivo::adapter
