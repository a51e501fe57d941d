/*
 * Checks how the bytes of a request become a JSON object and how single members are then read from
 * it. Bytes go through parse_json_body, which yields a value or throws ApiError, and
 * read_json_body does this for a whole request. The getters take the parsed body and a key, and
 * differ in what they make of missing, null, empty, blank and wrongly typed members. Most tests
 * are tables, with small helpers that turn results and errors into text so that one comparison
 * serves both. The later tests cover helpers on JSON values: fallbacks, truthiness, counters and
 * captured digits.
 */
#include "core/body.h"

#include "log_capture.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// A broken fixture is reported with its text, and the test goes on with what was parsed, or with
// an empty object. EXPECT is used because the ASSERT macros need a function that returns void.
json::Value object_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v ? *v : json::Value::object();
}

// The written result of parse_json_body, or the status and written body of its error.
std::string parse_outcome(std::string_view bytes) {
  try {
    return json::write(parse_json_body(bytes));
  } catch (const ApiError& e) {
    // Only ApiError becomes an outcome. Any other exception leaves the helper and fails the test.
    return std::to_string(e.status) + " " + json::write(e.body);
  }
}

// The message is put in without JSON escaping, so it must not contain quotes or backslashes.
std::string bad_request(std::string_view message) {
  return "400 {\"message\":\"" + std::string(message) + "\",\"error\":\"Bad Request\",\"statusCode\":400}";
}

// Blank bodies and valid JSON that is no object both read as {}, and only malformed text is
// refused. A form feed alone counts as blank, but before {} it is an error, since JSON does not
// know it as white space; a vertical tab is refused even alone. Of a repeated key the last value
// stays.
TEST(ParseJsonBody, BlankNonObjectAndMalformedBodies) {
  struct Case {
    std::string bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {"", "{}"},
      {"  \r\n\t \n", "{}"},
      {"\f", "{}"},
      {"\f{}", bad_request("expected value at line 1 column 1")},
      {"\xef\xbb\xbf{}", bad_request("expected value at line 1 column 1")},
      {"\v", bad_request("expected value at line 1 column 1")},
      {"[1,2]", "{}"},
      {"\"text\"", "{}"},
      {"5", "{}"},
      {"true", "{}"},
      {"false", "{}"},
      {"null", "{}"},
      {" {\"b\":[1],\"a\":{\"c\":null}} \n", "{\"b\":[1],\"a\":{\"c\":null}}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"x", bad_request("expected value at line 1 column 1")},
      {"{", bad_request("EOF while parsing an object at line 1 column 1")},
      {"[1,2", bad_request("EOF while parsing a list at line 1 column 4")},
      {"[1,]", bad_request("trailing comma at line 1 column 4")},
      {"{} x", bad_request("trailing characters at line 1 column 4")},
      {"[1\n2]", bad_request("expected `,` or `]` at line 2 column 1")},
      {std::string(128, '[') + std::string(128, ']'), bad_request("recursion limit exceeded at line 1 column 128")},
      {"{\"a\":\"\\u0007\"}", "{\"a\":\"\\u0007\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.bytes), c.outcome) << "body: " << c.bytes;
}

TEST(ReadJsonBody, UnreadableBodyIsInvalidBody) {
  for (auto state : {http::BodyState::too_large, http::BodyState::failed}) {
    http::Request request;
    // The text is valid JSON on purpose: the body state alone has to cause the refusal.
    request.body = "{\"a\":1}";
    request.body_state = state;
    try {
      read_json_body(request);
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status, 400u);
      EXPECT_EQ(json::write(e.body), R"({"code":"INVALID_BODY","message":"Gövde okunamadı."})");
    }
  }
  http::Request request;
  request.body = "{\"a\":1}";
  EXPECT_EQ(json::write(read_json_body(request)), R"({"a":1})");
  // Reading empties the request's body, so a second read of the same request would no longer find
  // the text.
  EXPECT_TRUE(request.body.empty());
}

// Every getter against members of every kind.
TEST(BodyGetters, Table) {
  const json::Value body =
      object_of(R"({"s":"text","e":"","sp":" ","n":null,"num":5,"zero":0,"b":true,"arr":[],"obj":{},)"
                R"("ws":"\u0085 x\u00a0","bom":"\ufeff x "})");
  const std::string none = "<none>";
  // Keeps a missing result apart from an empty text, which several getters return on purpose.
  auto show = [&](const auto& opt) { return opt ? std::string(*opt) : none; };
  // The prefix keeps a member's own text from being taken for one of the two markers.
  auto nullable = [](const NullableString& n) {
    return n.is_absent() ? std::string("<absent>") : n.is_null() ? std::string("<null>") : "text:" + n.text;
  };

  struct Row {
    const char* key;
    std::string str, str_9, trimmed_str, trimmed_string, string, nullable;
  };
  // From left to right the getters keep different distinctions. The first turns whatever is not
  // text into "", the second reports that as none. The two trimming ones part at blank text: ""
  // against none. body_string does not trim, so " " stays, but "" is none. The nullable one alone
  // tells missing from null, and counts wrong types and "" as null. Trimming takes U+0085 and
  // U+00A0 but leaves U+FEFF.
  const Row rows[] = {
      {"missing", "", none, none, none, none, "<absent>"},
      {"n", "", none, none, none, none, "<null>"},
      {"num", "", none, none, none, none, "<null>"},
      {"zero", "", none, none, none, none, "<null>"},
      {"b", "", none, none, none, none, "<null>"},
      {"arr", "", none, none, none, none, "<null>"},
      {"obj", "", none, none, none, none, "<null>"},
      {"e", "", "", "", none, none, "<null>"},
      {"sp", " ", " ", "", none, " ", "text: "},
      {"s", "text", "text", "text", "text", "text", "text:text"},
      {"ws", "\u0085 x\u00a0", "\u0085 x\u00a0", "x", "x", "\u0085 x\u00a0", "text:\u0085 x\u00a0"},
      {"bom", "\ufeff x ", "\ufeff x ", "\ufeff x", "\ufeff x", "\ufeff x ", "text:\ufeff x "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(body_str(body, r.key), r.str);
    EXPECT_EQ(show(body_str_9(body, r.key)), r.str_9);
    EXPECT_EQ(show(body_trimmed_str(body, r.key)), r.trimmed_str);
    EXPECT_EQ(show(body_trimmed_string(body, r.key)), r.trimmed_string);
    EXPECT_EQ(show(body_string(body, r.key)), r.string);
    EXPECT_EQ(nullable(body_nullable_string(body, r.key)), r.nullable);
  }

  // An empty avatarUrl comes back as text, so a caller can tell it from null or a missing member,
  // which both give none.
  EXPECT_EQ(show(body_avatar_url(object_of(R"({"avatarUrl":""})"))), "");
  EXPECT_EQ(show(body_avatar_url(object_of(R"({"avatarUrl":null})"))), none);
  EXPECT_EQ(show(body_avatar_url(object_of(R"({"avatar":"x"})"))), none);
  // Not an object at all: every member is absent.
  EXPECT_EQ(nullable(body_nullable_string(json::Value::array({"s"}), "s")), "<absent>");
}

// There are three outcomes besides a text: a missing member gives no value and does not throw,
// null is the client's error with status 400 and the field's name, and another type ends in status
// 500. An empty text is accepted and nothing is trimmed.
TEST(BodyGetters, RequiredStringRefusesNullAsTheFieldAndFailsOnOtherTypes) {
  const json::Value body = object_of(R"({"e":"","s":" x ","n":null,"num":1,"arr":["a"]})");
  EXPECT_EQ(body_required_string(body, "missing"), std::nullopt);
  EXPECT_EQ(body_required_string(body, "e"), "");
  EXPECT_EQ(body_required_string(body, "s"), " x ");
  try {
    body_required_string(body, "n");
    ADD_FAILURE() << "null";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 400u);
    EXPECT_EQ(json::write(e.body),
              R"({"code":"VALIDATION_ERROR","message":"Girdi alanlarını kontrol edin.","field":"n"})");
  }
  for (const char* key : {"num", "arr"}) {
    // A new capture for each key, so that the line found below belongs to this key's failure.
    LogCapture log;
    try {
      body_required_string(body, key);
      ADD_FAILURE() << key;
    } catch (const ApiError& e) {
      // The answer is the general one and does not name the member; the key appears only in the
      // log.
      EXPECT_EQ(e.status, 500u);
      EXPECT_EQ(json::write(e.body), R"({"statusCode":500,"message":"Internal server error"})");
      EXPECT_NE(log.text().find(std::string("TypeError: ") + key + "\n"), std::string::npos) << log.text();
    }
  }
}

TEST(BodyGetters, TextLengthCountsVariationSelectorsOnlyAfterABaseCharacter) {
  const json::Value body =
      object_of(R"({"ab":"ab","abc":"abc","a_vs":"a\ufe0f","vs":"\ufe0f","a_vs_vs":"a\ufe0f\ufe0f",)"
                R"("e":"","n":null,"num":7,"emoji":"\ud83d\ude00\ufe0f","spaces":"   "})");
  struct Case {
    const char* key;
    bool ok;
  };
  // Both bounds are inclusive. Missing and null members pass, so this check does not prove that a
  // field is there, while a number fails. Spaces are counted and not trimmed: three are too many.
  for (const Case& c : {Case{"ab", true}, Case{"abc", false}, Case{"a_vs", true}, Case{"vs", true},
                        Case{"a_vs_vs", true}, Case{"e", false}, Case{"missing", true}, Case{"n", true},
                        Case{"num", false}, Case{"emoji", true}, Case{"spaces", false}}) {
    EXPECT_EQ(body_text_length_ok(body, c.key, 1, 2), c.ok) << c.key;
  }
  EXPECT_EQ(text_length_count("a\ufe0f"), 1u);
  EXPECT_EQ(text_length_count("\ufe0f"), 1u);
  // The first selector joins the "a" and adds nothing; the second follows a selector and not a
  // base character, so it counts by itself: 1 + 1 = 2.
  EXPECT_EQ(text_length_count("a\ufe0f\ufe0f"), 2u);
  EXPECT_EQ(text_length_count("\ufe0e\ufe0f"), 2u);
  // Characters are counted, not bytes or UTF-16 units: the two emoji take eight bytes and four
  // units but count 2, and the selector after the second adds nothing.
  EXPECT_EQ(text_length_count("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\ufe0e"), 2u);
  EXPECT_EQ(text_length_count("ğüşöçı"), 6u);
}

TEST(JsonValueOps, FieldOrAndTruthyField) {
  const json::Value v =
      object_of(R"({"n":null,"zero":0,"mzero":-0.0,"e":"","f":false,"arr":[],"obj":{},"one":1,"s":"0","t":true})");
  // Null is treated like a missing member and gives the fallback, but 0 is a value and is kept.
  EXPECT_EQ(json_field_or(v, "n", false), json::Value(false));
  EXPECT_EQ(json_field_or(v, "zero", false), json::Value(0));
  EXPECT_EQ(json_field_or(v, "missing", "d"), json::Value("d"));
  EXPECT_EQ(json_field_or(json::Value::array({1}), "n", 3), json::Value(3));

  // The sorting is that of JavaScript: zero of either sign, the empty text, false and null are
  // falsy, while the empty array, the empty object and the text "0" further down are truthy.
  for (const char* key : {"n", "zero", "mzero", "e", "f", "missing"}) {
    EXPECT_EQ(json_truthy_field(v, key), std::nullopt) << key;
  }
  for (const char* key : {"arr", "obj", "one", "s", "t"}) {
    auto got = json_truthy_field(v, key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, v[key]) << key;
  }
  EXPECT_EQ(json_truthy_field(json::Value("s"), "s"), std::nullopt);
}

TEST(JsonValueOps, AddToCount) {
  struct Case {
    const char* before;
    std::int64_t delta;
    const char* after;
    bool negative_repr;  // the stored count is held as a signed integer
  };
  // Only a stored integer within the signed 64-bit range is added to. Others start again from 0:
  // 2.0 plus 1 gives 1, and so do "5" and 18446744073709551615. The sum may pass the signed
  // maximum by turning unsigned, but at the minimum it stays put. A changed member keeps its place
  // and a new one goes to the end.
  const Case cases[] = {
      {R"({"a":-3,"b":1})", 1, R"({"a":-2,"b":1})", true},
      {R"({"a":2.0})", 1, R"({"a":1})", false},
      {R"({"x":1})", 4, R"({"x":1,"a":4})", false},
      {R"({"a":"5"})", 1, R"({"a":1})", false},
      {R"({"a":null})", -2, R"({"a":-2})", true},
      {R"({"a":18446744073709551615})", 1, R"({"a":1})", false},
      {R"({"a":9223372036854775807})", 1, R"({"a":9223372036854775808})", false},
      {R"({"a":5})", -7, R"({"a":-2})", true},
      {R"({"a":-5})", 5, R"({"a":0})", false},
      {R"({"a":-9223372036854775808})", -1, R"({"a":-9223372036854775808})", true},
  };
  for (const auto& c : cases) {
    json::Value v = object_of(c.before);
    add_to_count(v, "a", c.delta);
    EXPECT_EQ(json::write(v), c.after) << c.before;
    // The written text cannot show how the number is held. Results from 0 up must be unsigned,
    // even when the count was negative before, as with -5 plus 5.
    EXPECT_EQ(v["a"].is_number_unsigned(), !c.negative_repr) << c.before;
  }
}

TEST(JsonValueOps, CaptureStr) {
  const std::vector<std::optional<std::string_view>> captures = {
      "0-12", "0", std::nullopt, "", "123", "12x", "99999999999999999999999"};
  // A group that is missing or empty gives none, and so does index 7, one past the end. Text that
  // is not all digits, "12x", gives infinity, which is above any finite limit it may be compared
  // with. Very long digits lose precision but do not fail.
  EXPECT_EQ(capture_str(captures, 1), 0.0);
  EXPECT_EQ(capture_str(captures, 2), std::nullopt);
  EXPECT_EQ(capture_str(captures, 3), std::nullopt);
  EXPECT_EQ(capture_str(captures, 4), 123.0);
  EXPECT_EQ(capture_str(captures, 5), std::numeric_limits<double>::infinity());
  EXPECT_EQ(capture_str(captures, 6), 1e23);
  EXPECT_EQ(capture_str(captures, 7), std::nullopt);
}

}  // namespace
}  // namespace kovra
