#include "json/valid_text.h"

#include "json/json.h"

#include <string>

#include <gtest/gtest.h>

namespace json = platform::json;

namespace {

// The value at the cursor, built from its tokens. Text cut short (`cut`) gives numbers as their
// text and null where the text ended.
json::Value rebuild(json::ValidTextCursor& cursor, bool cut = false) {
  using Kind = json::ValidTextCursor::Kind;
  switch (cursor.peek()) {
    case Kind::null: cursor.skip(); return nullptr;
    case Kind::boolean: return cursor.boolean();
    case Kind::number:
      if (cut) return std::string(cursor.number());
      return *json::parse(cursor.number());
    case Kind::string: return cursor.string();
    case Kind::array: {
      json::Value out = json::Value::array();
      cursor.enter_array();
      while (cursor.next_item()) out.push_back(rebuild(cursor, cut));
      return out;
    }
    case Kind::object: {
      json::Value out = json::Value::object();
      cursor.enter_object();
      std::string name;
      while (cursor.next_member(name)) {
        const std::string key = name;
        out[key] = rebuild(cursor, cut);
      }
      return out;
    }
    case Kind::end:
      if (cut) return nullptr;
      break;
  }
  ADD_FAILURE() << "no value at " << cursor.position();
  return nullptr;
}

}  // namespace

// Token by token the cursor gives what parse() gives, and skip() steps over exactly one value.
TEST(ValidTextCursor, ReadsCheckedTextAsParseDoes) {
  const std::string texts[] = {
      "null",
      " true ",
      "false",
      "-12.5e-3",
      "18446744073709551615",
      R"("")",
      R"("plain")",
      R"("q\"b\\s\/ \b\f\n\r\t \u00e9\u20AC \ud83d\ude00 \u0000")",
      "\"caf\xc3\xa9\"",
      "[]",
      "{}",
      " [ 1 , [ ] , { } , [ [ \"]\" ] ] , \"}\" ] ",
      R"({"a":{"b":[1,{"c":"\"}"}]},"d":[],"e\u0041":null,"":false})",
      "{\n\t\"path\" : \"x\\\\y\" ,\r\n \"chunks\" : [ \"a\" , \"b\" ] }",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto expected = json::parse(text);
    ASSERT_TRUE(expected);
    json::ValidTextCursor cursor(text);
    EXPECT_EQ(json::write(rebuild(cursor)), json::write(*expected));
    EXPECT_EQ(cursor.peek(), json::ValidTextCursor::Kind::end);

    // Skipping leaves the cursor at the next item, with the skipped value's own text.
    const std::string list = "[" + text + "," + text + "]";
    json::ValidTextCursor items(list);
    items.enter_array();
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(items.next_item());
      const auto skipped = json::parse(items.skip());
      ASSERT_TRUE(skipped);
      EXPECT_EQ(json::write(*skipped), json::write(*expected));
    }
    EXPECT_FALSE(items.next_item());
    EXPECT_EQ(items.position(), list.size());
  }
}

// On text cut short the cursor stops at the end instead of reading past it.
TEST(ValidTextCursor, StaysWithinTextCutShort) {
  const std::string text = R"({"a":["x\u00e9\ud83d\ude00",{"b":[1,2.5,true,null,"\\"]}]})";
  for (std::size_t n = 0; n <= text.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string cut = text.substr(0, n);
    json::ValidTextCursor cursor(cut);
    rebuild(cursor, true);
    EXPECT_LE(cursor.position(), cut.size());
    json::ValidTextCursor skipping(cut);
    const std::size_t skipped = skipping.skip().size();
    EXPECT_EQ(skipped, skipping.position());
    EXPECT_LE(skipping.position(), cut.size());
  }
}
