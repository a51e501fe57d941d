/*
 * Checks the helpers that give JSON values and texts JavaScript-like behaviour: trimming,
 * printing, truth, number reading, 32-bit range, UTF-16 length and key order, together with the
 * clock and invite codes. Most tests run a table of inputs, and many JSON inputs are built from
 * text by value_of, so integers and doubles arrive as the parser makes them. Several helpers do
 * almost the same job with small differences, and the tables put these side by side.
 */
#include "core/js.h"

#include "core/clock.h"
#include "core/invite_code.h"
#include "core/js_order.h"
#include "core/trim.h"
#include "core/utf8.h"
#include "log_capture.h"
#include "support/api_error.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// A parse failure is recorded and null returned, so the test goes on without reading an empty
// optional. ASSERT_TRUE cannot be used here, as it needs a function that returns void.
json::Value value_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(Trims, ThreeWhiteSpaceSets) {
  struct Case {
    std::string text, unicode_ws, text_trim, js;
  };
  // The three sets differ in two characters: trim_unicode_ws removes U+0085 but not U+FEFF,
  // js_trim the reverse, and trim_text both. U+200B and U+180E belong to none of them. The bytes
  // E3 80 are the start of U+3000, and being incomplete they stay.
  const Case cases[] = {
      {"\ufeffa\u0085", "\ufeffa", "a", "a\u0085"},
      {"\u0085a\ufeff", "a\ufeff", "a", "\u0085a"},
      {"\u3000\u00a0x\u3000\u00a0", "x", "x", "x"},
      {" \t\n\v\f\r x y \u2028\u2029\u202f\u205f\u1680\u2000\u200a", "x y", "x y", "x y"},
      {"\u200bx\u180e", "\u200bx\u180e", "\u200bx\u180e", "\u200bx\u180e"},
      {"", "", "", ""},
      {" \u00a0\ufeff ", "\ufeff", "", ""},
      // Malformed bytes are never white space.
      {"\xff \x80", "\xff \x80", "\xff \x80", "\xff \x80"},
      {" \xc3", "\xc3", "\xc3", "\xc3"},
      {"\xe3\x80 ", "\xe3\x80", "\xe3\x80", "\xe3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_unicode_ws(c.text), c.unicode_ws);
    EXPECT_EQ(trim_text(c.text), c.text_trim);
    EXPECT_EQ(js_trim(c.text), c.js);
  }
}

TEST(Trims, CollapseWhitespace) {
  // Each run becomes one blank, at the ends too, since nothing is trimmed. The set is that of
  // js_trim: U+FEFF counts as white space and U+0085 does not.
  EXPECT_EQ(collapse_whitespace("\t\na   b\u00a0"), " a b ");
  EXPECT_EQ(collapse_whitespace("a\u0085b"), "a\u0085b");
  EXPECT_EQ(collapse_whitespace("\ufeff\u3000x\r\n"), " x ");
  EXPECT_EQ(collapse_whitespace("ab"), "ab");
  EXPECT_EQ(collapse_whitespace(""), "");
  EXPECT_EQ(collapse_whitespace("a\xff  \xff"), "a\xff \xff");
}

TEST(JsString, ThreeNumberPrintings) {
  struct Case {
    std::string json;
    std::string js, exp, i64;
  };
  const std::string e21 = "1" + std::string(21, '0');
  // js_string goes through a double and writes no exponent, so 2^53 + 1 prints as 2^53.
  // js_string_exp keeps integers exact, keeps the sign of -0 and uses exponents for very large or
  // small values. js_string_i64 prints like js_string but clamps integral values to 64 bits below
  // 1e21: 1e20 becomes 9223372036854775807, while 1e21 keeps all its digits. In arrays null prints
  // as nothing, and elements follow the number style of the outer call.
  const Case cases[] = {
      {"5", "5", "5", "5"},
      {"5.0", "5", "5", "5"},
      {"-0", "0", "-0", "0"},
      {"0.1", "0.1", "0.1", "0.1"},
      {"-2.5", "-2.5", "-2.5", "-2.5"},
      {"12.5", "12.5", "12.5", "12.5"},
      {"1e21", e21, "1e+21", e21},
      {"1e-7", "0.0000001", "1e-7", "0.0000001"},
      {"0.000001", "0.000001", "1e-6", "0.000001"},
      {"0.00001", "0.00001", "0.00001", "0.00001"},
      {"9007199254740993", "9007199254740992", "9007199254740993", "9007199254740992"},
      {"1e20", "100000000000000000000", "100000000000000000000", "9223372036854775807"},
      {"-1e20", "-100000000000000000000", "-100000000000000000000", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551616", "18446744073709551615", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      // An integral double prints its exact value in js_string, its shortest digits in plain
      // printing.
      {"1.152921504606846976e18", "1152921504606846976", "1152921504606847000", "1152921504606846976"},
      {"1.5e300", "15" + std::string(299, '0'), "1.5e+300", "15" + std::string(299, '0')},
      {"null", "null", "null", "null"},
      {"true", "true", "true", "true"},
      {"\"x\"", "x", "x", "x"},
      {"[1,null,[2,3],\"x\"]", "1,,2,3,x", "1,,2,3,x", "1,,2,3,x"},
      {"{}", "[object Object]", "[object Object]", "[object Object]"},
      {"[]", "", "", ""},
      {"[null]", "", "", ""},
      {"[[null],1,{}]", ",1,[object Object]", ",1,[object Object]", ",1,[object Object]"},
      {"[1.5,-0.0,1e21]", "1.5,0," + e21, "1.5,-0,1e+21", "1.5,0," + e21},
  };
  for (const auto& c : cases) {
    json::Value v = value_of(c.json);
    EXPECT_EQ(js_string(v), c.js) << c.json;
    EXPECT_EQ(js_string_exp(v), c.exp) << c.json;
    EXPECT_EQ(js_string_i64(v), c.i64) << c.json;
  }
}

TEST(JsTruthy, Values) {
  struct Case {
    const char* json;
    bool truthy;
  };
  // Only null, false, zero of either sign and the empty string are false. The text "0", a blank
  // and empty containers are true.
  for (const Case& c : {Case{"\"0\"", true}, Case{"0", false}, Case{"-0", false}, Case{"0.0", false}, Case{"-1", true},
                        Case{"0.5", true}, Case{"[]", true}, Case{"{}", true}, Case{"null", false}, Case{"\"\"", false},
                        Case{"false", false}, Case{"true", true}, Case{"\" \"", true}}) {
    EXPECT_EQ(js_truthy(value_of(c.json)), c.truthy) << c.json;
  }
  // An absent value counts as false, whether it is a null pointer or an empty optional. The cast
  // gives the null its type, so that the pointer form is called.
  EXPECT_FALSE(js_truthy(static_cast<const json::Value*>(nullptr)));
  EXPECT_FALSE(js_truthy(std::optional<json::Value>()));
  json::Value one = 1;
  EXPECT_TRUE(js_truthy(&one));
  EXPECT_TRUE(js_truthy(std::optional<json::Value>(one)));
}

TEST(ParseJsNumber, Texts) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();  // stands for "not a number"
  struct Case {
    std::string text;
    double value;
  };
  // White space is trimmed as in trim_unicode_ws, so U+0085 goes and U+FEFF makes the text
  // invalid; an empty rest is 0. In hex the sign stands after 0x, not before, and the value must
  // fit a signed 64-bit integer: 0x-8000000000000000 is read, 0x8000000000000000 is not. Decimals
  // that are too large become infinity, and ones that are too small become 0.
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {" 12 ", 12},
      {"\u00a012\u3000", 12},
      {"\u00855\u0085", 5},
      {"0x10", 16},
      {"0X1f", 31},
      {"0x1F ", 31},
      {"0x-1F", -31},
      {"0x+a", 10},
      {"0x", nan},
      {"0x1G", nan},
      {"0x 1", nan},
      {"-0x10", nan},
      {"0x7FFFFFFFFFFFFFFF", 9223372036854775807.0},
      {"0x8000000000000000", nan},
      {"0x-8000000000000000", -9223372036854775808.0},
      {"0x-8000000000000001", nan},
      {"Infinity", inf},
      {"+Infinity", inf},
      {"-Infinity", -inf},
      {" Infinity ", inf},
      {"infinity", nan},
      {"inf", nan},
      {"NaN", nan},
      {"1e", nan},
      {"e5", nan},
      {"5.", 5},
      {".5", 0.5},
      {".", nan},
      {"+5", 5},
      {"--5", nan},
      {"1e5", 100000},
      {"1E3", 1000},
      {"1e+2", 100},
      {"2.5e-1", 0.25},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0},
      {"5\ufeff", nan},
      {"\ufeff5", nan},
      {"0b101", nan},
      {"0o17", nan},
      {"1_000", nan},
      {"1 2", nan},
      {"12abc", nan},
      {"00012", 12},
  };
  for (const auto& c : cases) {
    auto got = parse_js_number(c.text);
    // NaN is not equal even to itself, so the mark has to be found with isnan before any
    // comparison.
    if (std::isnan(c.value)) {
      EXPECT_EQ(got, std::nullopt) << c.text;
    } else {
      EXPECT_EQ(got, c.value) << c.text;
    }
  }
  // -0 and 0 compare equal, so only the sign bit shows that the sign was kept.
  auto minus_zero = parse_js_number("-0");
  ASSERT_TRUE(minus_zero);
  EXPECT_TRUE(std::signbit(*minus_zero));
}

TEST(ReadDecimalNumber, AcceptsOnlyTheDecimalForms) {
  EXPECT_EQ(read_decimal_number("5"), 5.0);
  EXPECT_EQ(read_decimal_number("-5.25"), -5.25);
  EXPECT_EQ(read_decimal_number("iNf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_decimal_number("-Infinity"), -std::numeric_limits<double>::infinity());
  // NaN is a real result here, whereas parse_js_number gives no value for that text.
  auto n = read_decimal_number("NAN");
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::isnan(*n));
  EXPECT_EQ(read_decimal_number("0.1"), 0.1);
  EXPECT_EQ(read_decimal_number("9007199254740993"), 9007199254740992.0);
  // Nothing is trimmed and the whole text must match. Common library readers such as strtod accept
  // leading blanks, hex and nan(1), so these cases fail if such a reader is used unguarded.
  for (const char* bad : {"", " 5", "5 ", "0x10", "1e", "e1", "+", "1.2.3", "infinit", "nan(1)", "1e+"}) {
    EXPECT_EQ(read_decimal_number(bad), std::nullopt) << bad;
  }
}

TEST(JsonI32, RangeAndType) {
  struct Case {
    const char* json;
    std::int32_t value;
  };
  // Fractions are cut toward zero, so -2.9 gives -2. The minimum is written as a difference
  // because 2147483648 does not fit an int and its negation would have a wider type.
  for (const Case& c : {Case{"2147483647", 2147483647}, Case{"-2147483648", -2147483647 - 1}, Case{"2.9", 2},
                        Case{"-2.9", -2}, Case{"-0", 0}, Case{"7", 7}}) {
    EXPECT_EQ(json_i32(value_of(c.json), "n"), c.value) << c.json;
    EXPECT_TRUE(fits_i32(value_of(c.json))) << c.json;
  }
  // The range is checked before the fraction is cut: 2147483647.5 is refused although cutting it
  // would give a value that fits.
  for (const char* bad : {"2147483647.5", "2147483648", "-2147483649", "1e300", "\"5\"", "null", "true", "[1]"}) {
    EXPECT_FALSE(fits_i32(value_of(bad))) << bad;
    EXPECT_EQ(test_support::error_text([&] { json_i32(value_of(bad), "n"); }), test_support::field_error_text("n"))
        << bad;
  }
}

TEST(TypeError, LogsTheMessage) {
  // The capture must exist before the call, as the message is logged while the error is made. The
  // client sees only the general body; the cause is in the log alone.
  LogCapture log;
  ApiError e = type_error("points is not a number");
  EXPECT_EQ(e.status, 500u);
  EXPECT_EQ(json::write(e.body), R"({"statusCode":500,"message":"Internal server error"})");
  EXPECT_NE(log.text().find("kovra_server::error: TypeError: points is not a number\n"), std::string::npos)
      << log.text();
}

TEST(TruncateUtf16, NeverSplitsACodePoint) {
  // The last four bytes are one code point that takes two UTF-16 units, so the text is six bytes
  // but four units long.
  const std::string s = "ab\xf0\x9f\x98\x80";
  struct Case {
    std::string text;
    std::size_t limit;
    std::string result;
  };
  // The limit counts UTF-16 units. A limit of 3 falls inside the pair, so the whole character is
  // dropped and ab remains. Two- and three-byte characters count as one unit each. One literal is
  // written in two parts because a b directly after \x80 would be read as part of the hex escape.
  const Case cases[] = {
      {s, 3, "ab"},
      {s, 4, s},
      {s, 0, ""},
      {s, 2, "ab"},
      {s, 100, s},
      {"\xc3\xa9\xe2\x82\xac", 1, "\xc3\xa9"},
      {"\xc3\xa9\xe2\x82\xac", 2, "\xc3\xa9\xe2\x82\xac"},
      {"a\xf0\x9f\x98\x80"
       "b",
       2, "a"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_utf16(c.text, c.limit), c.result) << c.text << " " << c.limit;
}

TEST(NowMillis, FollowsTheSystemClock) {
  using namespace std::chrono;
  // The clock is read on both sides and cut to milliseconds in the same way, so equal values are
  // allowed and no tolerance is needed.
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto now = now_millis();
  auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(InviteCode, FormAndVariety) {
  std::set<std::string> seen;
  for (int k = 0; k < 200; ++k) {
    std::string code = generate_invite_code();
    // This must stop the test on a short code, since the substr(6) below throws when the text has
    // fewer than six characters.
    ASSERT_EQ(code.size(), 14u) << code;
    EXPECT_EQ(code.substr(0, 6), "KOVRA-");
    for (char c : code.substr(6)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << code;
    seen.insert(code);
  }
  // Eight hex digits allow 2^32 codes, so if they are drawn evenly, even one repeat in 200 has a
  // chance of about 5 in a million. One is tolerated, and a second points to a poor source.
  EXPECT_GE(seen.size(), 199u);
}

TEST(ExtendJsonObject, ReplacesInPlaceAppendsNewKeysLeavesOtherValues) {
  auto fields = [] {
    std::vector<std::pair<std::string, json::Value>> f;
    f.emplace_back("b", 3);
    f.emplace_back("c", 4);
    f.emplace_back("a", "x");
    return f;
  };
  // a and b keep their places and take the new values, and c goes to the end, whatever the order
  // of the new fields.
  EXPECT_EQ(json::write(extend_json_object(value_of(R"({"a":1,"b":2})"), fields())), R"({"a":"x","b":3,"c":4})");
  EXPECT_EQ(json::write(extend_json_object(json::Value::object(), fields())), R"({"b":3,"c":4,"a":"x"})");
  // A value that is not an object comes back unchanged, with no error.
  for (const char* other : {"[1,2]", "null", "\"s\"", "7", "true"}) {
    EXPECT_EQ(json::write(extend_json_object(value_of(other), fields())), other);
  }
}

TEST(JsKeyOrder, ArrayIndexKeysFirstAscendingThenTheOthersInInsertionOrder) {
  struct Case {
    std::vector<std::string> inserted;
    std::vector<std::string> listed;
  };
  // Index keys are ordered by number, not as text, which would put 10 before 2 and 100 before 9. A
  // key is an index only in its shortest decimal form and up to 4294967294; all others keep the
  // order in which they came.
  const Case cases[] = {
      {{"beta", "10", "Kararlı", "2"}, {"2", "10", "beta", "Kararlı"}},
      {{"Kararlı", "beta", "2", "10"}, {"2", "10", "Kararlı", "beta"}},
      // Not array indices: a leading zero, 2^32 - 1 and beyond, signs, blanks, other digits.
      {{"01", "1", "4294967295", "4294967294", "-1", "0"}, {"0", "1", "4294967294", "01", "4294967295", "-1"}},
      {{"99999999999", "4294967296", "+3", "3 ", "1e3", "1.0", "", "\xD9\xA1", "3"},
       {"3", "99999999999", "4294967296", "+3", "3 ", "1e3", "1.0", "", "\xD9\xA1"}},
      {{"b", "a", "c"}, {"b", "a", "c"}},
      {{"9", "100", "10", "0"}, {"0", "9", "10", "100"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, int>> entries;
    // The number stored with each key is its place at insertion, so the check below can tell
    // whether a key and its value moved together.
    for (const auto& key : c.inserted) entries.emplace_back(key, static_cast<int>(entries.size()));
    js_key_order(entries, [](const auto& e) { return std::string_view(e.first); });
    std::vector<std::string> keys;
    for (const auto& [key, position] : entries) {
      keys.push_back(key);
      EXPECT_EQ(c.inserted[position], key);  // each key keeps its value
    }
    EXPECT_EQ(keys, c.listed) << ::testing::PrintToString(c.inserted);
  }
  EXPECT_EQ(js_array_index("4294967294"), 4294967294u);
  EXPECT_EQ(js_array_index("0"), 0u);
}

}  // namespace
}  // namespace kovra
