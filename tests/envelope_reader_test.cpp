// Reading request lines into envelopes: the record's own rules on top of the JSON reader,
// with the exact messages and columns that reach clients; and the two response writers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "envelope.hpp"
#include "request_envelope.hpp"

namespace kivo::adapter {
namespace {

// Has the seven required members and neither optional one; a null payload counts as present. Its
// size is also the column of its closing brace, which the tests below use.
const std::string kBase =
    R"({"version":"v0","request_id":"r","trace_id":"t","source":"s","target":"g","action":"a","payload":null})";

// Success becomes "<ok>", so a line wrongly accepted shows up as a plain mismatch instead of a
// read of an error that isn't there.
std::string error_of(const std::string& line) {
  auto r = deserialize_request_envelope(line);
  return r.ok() ? std::string("<ok>") : r.error().display();
}

// Columns count bytes from 1, so é takes two; an empty line is reported at 0.
std::string at(size_t column) { return " at line 1 column " + std::to_string(column); }

// kBase with `member` put in front of the first member.
std::string with_first(const std::string& member) { return "{" + member + "," + kBase.substr(1); }

TEST(EnvelopeReader, ReadsTheObjectForm) {
  auto r = deserialize_request_envelope(kBase);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->version, "v0");
  EXPECT_EQ(r->request_id, "r");
  EXPECT_EQ(r->trace_id, "t");
  EXPECT_EQ(r->action, "a");
  EXPECT_FALSE(r->session_id.has_value());
  EXPECT_FALSE(r->meta.has_value());
  EXPECT_TRUE(r->payload.is_null());

  // Blanks around the record are allowed. Names are case-sensitive and compared after decoding
  // escapes, so Version and version2 are unknown and their values are skipped, even though a
  // number would be refused for version.
  auto full = deserialize_request_envelope(
      " \t" + with_first(R"("session_id":" s ","meta":{"x":[1,2]},"Version":7,"vers\u0069on2":0)") +
      "\r ");
  ASSERT_TRUE(full.ok()) << full.error().display();
  EXPECT_EQ(full->session_id, " s ");
  EXPECT_EQ(to_json_text(*full->meta), R"({"x":[1,2]})");

  // An escaped name still selects its field, empty strings satisfy the required ones, and null in
  // an optional field equals leaving it out. Inside the payload a repeated key is no error: the
  // last value wins.
  auto escaped = deserialize_request_envelope(
      R"({"vers\u0069on":"v\u0030","request_id":"","trace_id":"","source":"","target":"","action":"","payload":{"k":1,"k":2},"session_id":null,"meta":null})");
  ASSERT_TRUE(escaped.ok()) << escaped.error().display();
  EXPECT_EQ(escaped->version, "v0");
  EXPECT_EQ(to_json_text(escaped->payload), R"({"k":2})");
  EXPECT_FALSE(escaped->session_id.has_value());
}

TEST(EnvelopeReader, ArrayFormReadsLikeTheObject) {
  auto r = deserialize_request_envelope(R"(["v0","r","t",null,"s","g","a",{"p":1},null])");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->action, "a");
  EXPECT_EQ(to_json_text(r->payload), R"({"p":1})");
  EXPECT_FALSE(r->session_id.has_value());

  EXPECT_EQ(error_of(R"(["v0","r","t",null,"s","g","a",{}])"),
            "invalid length 8, expected struct RequestEnvelope with 9 elements" + at(34));
  EXPECT_EQ(error_of("[]"),
            "invalid length 0, expected struct RequestEnvelope with 9 elements" + at(2));
  EXPECT_EQ(error_of(R"(["v0","r","t",null,"s","g","a",{},null,1])"),
            "trailing characters" + at(40));
  EXPECT_EQ(error_of(R"(["v0","r","t",null,"s","g","a",{},null,])"), "trailing comma" + at(40));
  EXPECT_EQ(error_of(R"(["v0","r","t",null,"s","g","a",{},null,)"), "trailing characters" + at(39));
  EXPECT_EQ(error_of(R"(["v0","r","t",null,"s","g","a",{},null)"),
            "EOF while parsing a list" + at(38));
  EXPECT_EQ(error_of(R"(["v0","r",])"), "trailing comma" + at(11));
  EXPECT_EQ(error_of(R"(["v0" "r"])"), "expected `,` or `]`" + at(7));
}

TEST(EnvelopeReader, RecordErrorsAndTheirColumns) {
  const std::string no_payload =
      R"({"version":"v0","request_id":"r","trace_id":"t","source":"s","target":"g","action":"a"})";
  EXPECT_EQ(error_of(no_payload), "missing field `payload`" + at(no_payload.size()));
  const std::string few = R"({"trace_id":"t","payload":1 } )";
  EXPECT_EQ(error_of(few), "missing field `version`" + at(29));
  EXPECT_EQ(error_of("{}"), "missing field `version`" + at(2));

  // A repeated field fails at once, at its key's closing quote or the blanks after it.
  const std::string dup = R"({"action":"a","action":"a"})";
  EXPECT_EQ(error_of(dup), "duplicate field `action`" + at(22));
  EXPECT_EQ(error_of(R"({"action":"a","action"  :"a"})"), "duplicate field `action`" + at(24));
  EXPECT_EQ(error_of(R"({"session_id":null,"session_id":null})"),
            "duplicate field `session_id`" + at(31));
  // Nothing after the key is looked at, not even a closing brace.
  EXPECT_EQ(error_of(R"({"action":"a","action"})"), "duplicate field `action`" + at(22));
  EXPECT_EQ(error_of(R"({"action":"a","action"  })"), "duplicate field `action`" + at(24));
  EXPECT_TRUE(deserialize_request_envelope(with_first(R"("x":1,"x":2)")).ok());
}

TEST(EnvelopeReader, TypeErrorsNameWhatWasFound) {
  // The column tells how far reading had gone. A scalar is consumed first, so null in
  // {"version":null} ends at 15, while a list or map is refused before its opening bracket, so
  // {"version": []} stops at the blank, column 12. Whole numbers beyond 64 bits and -0 are read as
  // floating point.
  struct Case {
    std::string line;
    std::string display;
  } cases[] = {
      {"42", "invalid type: integer `42`, expected struct RequestEnvelope" + at(2)},
      {" -7 ", "invalid type: integer `-7`, expected struct RequestEnvelope" + at(3)},
      {"1.5", "invalid type: floating point `1.5`, expected struct RequestEnvelope" + at(3)},
      {"-0", "invalid type: floating point `-0.0`, expected struct RequestEnvelope" + at(2)},
      {"true", "invalid type: boolean `true`, expected struct RequestEnvelope" + at(4)},
      {"null", "invalid type: null, expected struct RequestEnvelope" + at(4)},
      {R"("a\"b\tc\u0001é")",
       "invalid type: string \"a\\\"b\\tc\\u{1}é\", expected struct RequestEnvelope" + at(17)},
      {R"({"version":null})", "invalid type: null, expected a string" + at(15)},
      {R"({"version": []})", "invalid type: sequence, expected a string" + at(12)},
      {R"({"version":{}})", "invalid type: map, expected a string" + at(11)},
      {R"({"version":false})", "invalid type: boolean `false`, expected a string" + at(16)},
      {R"({"session_id":5})", "invalid type: integer `5`, expected a string" + at(15)},
      {R"({"action":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected a string" + at(30)},
      {R"({"version":nul})", "expected ident" + at(15)},
      {R"({"version":})", "expected value" + at(12)},
      {"x", "expected value" + at(1)},
      {"", "EOF while parsing a value" + at(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.display) << c.line;
}

TEST(EnvelopeReader, SyntaxAroundTheRecord) {
  EXPECT_EQ(error_of(kBase + " x"), "trailing characters" + at(kBase.size() + 2));
  EXPECT_EQ(error_of(kBase + kBase), "trailing characters" + at(kBase.size() + 1));
  EXPECT_EQ(error_of("{"), "EOF while parsing an object" + at(1));
  EXPECT_EQ(error_of(R"({"version":"v0",})"), "trailing comma" + at(17));
  EXPECT_EQ(error_of(R"({"version":"v0" "x"})"), "expected `,` or `}`" + at(17));
  EXPECT_EQ(error_of(R"({"version" "v0"})"), "expected `:`" + at(12));
  EXPECT_EQ(error_of(R"({1})"), "key must be a string" + at(2));
  // After a comma the reader wants the next key, and running out there is reported as a missing
  // value, not as an unfinished object as for the lone brace above.
  EXPECT_EQ(error_of(R"({"version":"v0",)"), "EOF while parsing a value" + at(16));
  EXPECT_EQ(error_of(R"({"payload":[1,]})"), "trailing comma" + at(15));
  // Ignored values are only checked for syntax, with their own messages.
  EXPECT_EQ(error_of(R"({"x":[1,]})"), "expected value" + at(9));
  EXPECT_EQ(error_of(R"({"x":{"a":1,}})"), "key must be a string" + at(13));
  EXPECT_EQ(error_of(R"({"x":[1 2]})"), "expected `,` or `]`" + at(9));
  // 1e400 is too large for a double, but an ignored number is not converted, so the only complaint
  // is the missing field, at the closing brace.
  EXPECT_EQ(error_of(R"({"x":1e400,"y":2})"), "missing field `version`" + at(17));
  // A line that ends inside an ignored number ends like one inside any other value.
  for (const char* cut : {R"({"x":-)", R"({"x":1.)", R"({"x":1e+)", R"({"x":[0,2E)"})
    EXPECT_EQ(error_of(cut), "EOF while parsing a value" + at(std::strlen(cut))) << cut;
  // Surrogates: strict where kept, lenient where discarded.
  EXPECT_TRUE(deserialize_request_envelope(with_first(R"("x":"\ud800")")).ok());
  EXPECT_EQ(error_of(R"({"payload":"\ud800"})"), "unexpected end of hex escape" + at(19));
  EXPECT_EQ(error_of(R"({"payload":"\udc00x"})"), "lone leading surrogate in hex escape" + at(18));
}

TEST(EnvelopeReader, NestingBudgetCountsTheEnvelopeButNotIgnoredValues) {
  auto nested = [](int levels) {
    return R"({"version":"v0","request_id":"r","trace_id":"t","source":"s","target":"g","action":"a","payload":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(deserialize_request_envelope(nested(126)).ok());
  const std::string deep = nested(127);
  const size_t last_bracket = deep.find(std::string(127, '[')) + 127;
  EXPECT_EQ(error_of(deep), "recursion limit exceeded" + at(last_bracket));
  const std::string ignored =
      with_first("\"x\":" + std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_TRUE(deserialize_request_envelope(ignored).ok());
  const std::string meta = with_first("\"meta\":" + std::string(127, '[') + std::string(127, ']'));
  EXPECT_NE(error_of(meta).find("recursion limit exceeded"), std::string::npos);
}

TEST(EnvelopeReader, FieldIndexDispatchesOnLengthThenBytes) {
  EXPECT_EQ(request_envelope_field_index("meta"), 8);
  EXPECT_EQ(request_envelope_field_index("action"), 6);
  EXPECT_EQ(request_envelope_field_index("session_id"), 3);
  // As long as version, so only the byte comparison can turn it down.
  EXPECT_EQ(request_envelope_field_index("Version"), -1);
  EXPECT_EQ(request_envelope_field_index(""), -1);
  EXPECT_EQ(request_envelope_expecting(), "struct RequestEnvelope");
}

TEST(ResponseWriter, KeepsDeclarationOrderOutsideAndByteOrderInside) {
  RequestEnvelope req;
  req.request_id = "id\"\t";
  req.trace_id = "";
  req.payload = Json::array({1, 2});
  std::string ok_text;
  serialize_response_envelope(ok_response(req, empty_json_object()), ok_text);
  EXPECT_EQ(
      ok_text,
      R"({"version":"v0","request_id":"id\"\t","trace_id":"","status":"ok","data":{},"error":null,"fallback_used":false,"cost":{"duration_ms":1}})");

  Json details = Json::object();
  details["required"] = Json::array({"x"});
  details["example"] = "é\n";
  std::string err_text;
  serialize_response_envelope(error_response(req, "CODE", "line\x01two", true, kNodeAnalyze,
                                             JsonText{to_json_text(details)}),
                              err_text);
  EXPECT_EQ(
      err_text,
      R"({"version":"v0","request_id":"id\"\t","trace_id":"","status":"error","data":null,"error":{"code":"CODE","message":"line\u0001two","retryable":true,"node":"Analyze","details":{"example":"é\n","required":["x"]}},"fallback_used":false,"cost":{"duration_ms":0}})");

  std::string bad;
  serialize_response_envelope(bad_request_response(req, "m"), bad);
  EXPECT_NE(
      bad.find(
          R"("code":"COMMON_BAD_REQUEST","message":"m","retryable":false,"node":"Adapter","details":{})"),
      std::string::npos);
  std::string internal;
  serialize_response_envelope(internal_error_response(req, "boom"), internal);
  EXPECT_NE(
      internal.find(
          R"("code":"COMMON_INTERNAL","message":"boom","retryable":true,"node":"Adapter","details":{})"),
      std::string::npos);
}

TEST(VersionGate, AnswersOtherVersionsItself) {
  ServiceState state;
  for (std::string v : {"V0", "v0 ", "v1", ""}) {
    RequestEnvelope req;
    req.version = v;
    req.request_id = "r";
    req.trace_id = "t";
    req.action = "system.health";
    std::string text;
    serialize_response_envelope(route_request_with_version_gate(state, std::move(req)), text);
    EXPECT_EQ(
        text,
        R"({"version":"v0","request_id":"r","trace_id":"t","status":"error","data":null,"error":{"code":"COMMON_BAD_REQUEST","message":"unsupported version: )" +
            v +
            R"(","retryable":false,"node":"Adapter","details":{"supported_version":"v0"}},"fallback_used":false,"cost":{"duration_ms":0}})");
  }
}

}  // namespace
}  // namespace kivo::adapter
