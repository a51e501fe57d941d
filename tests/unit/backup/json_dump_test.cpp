// The portable dump's value helpers, column expressions and load ordering (no database).
#include "ops/backup_json_dump.h"

#include <gtest/gtest.h>

using namespace kovra::ops;
using Value = platform::json::Value;

// Spaces, line breaks and the non-ASCII letter are skipped, decoding ends at '=', and padding may
// be missing. '-' and '_' are read as 62 and 63, so "-_" is the twelve bits 111110 111111, whose
// first eight give 0xfb.
TEST(DumpValues, Base64IsLenient) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"AQID", "\x01\x02\x03"},
      {"AQ ID\n", "\x01\x02\x03"},
      {"AQID=garbage", "\x01\x02\x03"},
      {"-_", "\xfb"},  // the four leftover bits are dropped
      {"Af8=", "\x01\xff"},
      {"Af-_", std::string("\x01\xff\xbf", 3)},
      {"", ""},
      {"çAQID", "\x01\x02\x03"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_lenient(c.text), c.bytes) << c.text;
}

// Strings come out bare, while other values come out as compact JSON. Null gives the word null
// rather than an empty text, which is also what a bigint wrapper without a value yields in the
// next test.
TEST(DumpValues, ValueText) {
  EXPECT_EQ(json_value_text(Value("x")), "x");
  EXPECT_EQ(json_value_text(Value(5)), "5");
  EXPECT_EQ(json_value_text(Value(nullptr)), "null");
  EXPECT_EQ(json_value_text(Value::parse(R"({"a":[1,true]})")), R"({"a":[1,true]})");
}

// A wrapper counts only when it is the outermost value and its kind is known; anything else passes
// through unchanged. A bigint becomes a string because 9223372036854775807 does not fit a double
// exactly. A buffer becomes bytea's hex text: "Af8=" holds the bytes 01 and ff, hence \x01ff.
TEST(DumpValues, WrappersAreColumnValuesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"$kovra":"bigint","value":"9223372036854775807"})", R"("9223372036854775807")"},
      {R"({"$kovra":"bigint","value":12})", R"("12")"},
      {R"({"$kovra":"bigint"})", R"("null")"},
      {R"({"$kovra":"buffer","value":"Af8="})", R"("\\x01ff")"},
      {R"({"$kovra":"buffer","value":"Af8\n"})", R"("\\x01ff")"},
      {R"({"$kovra":"buffer","value":""})", R"("\\x")"},
      {R"({"$kovra":"other","value":"x"})", R"({"$kovra":"other","value":"x"})"},
      {R"({"$kovra":1})", R"({"$kovra":1})"},
      // Inside documents nothing is decoded: users' JSON comes back as it was.
      {R"([{"$kovra":"bigint","value":"1"}])", R"([{"$kovra":"bigint","value":"1"}])"},
      {R"({"a":{"$kovra":"buffer","value":"AQID"}})", R"({"a":{"$kovra":"buffer","value":"AQID"}})"},
      {R"("text")", R"("text")"},
      {"null", "null"},
  };
  // Both sides are parsed, so the doubled backslash in the expected literals stands for a single
  // one.
  for (const auto& c : cases) EXPECT_EQ(decode_dump_value(Value::parse(c.in)), Value::parse(c.out)) << c.in;
}

// The column is named c"x to prove that identifiers are quoted with the inner quote doubled. Types
// whose JSON form would lose digits or vary in format are turned into text or a wrapper, and the
// rest are selected as they are.
TEST(DumpColumns, Expressions) {
  struct Case {
    const char* type;
    const char* category;
    // Kind of an array's element type, as in pg_type.typtype: 'e' for an enum, 'b' for a base
    // type. An enum array is cast to text whole, while _int8 stays an array although a plain int8
    // is cast.
    std::optional<std::string_view> element;
    const char* expected;
  } cases[] = {
      {"date", "D", std::nullopt, R"(to_char("c""x", 'YYYY-MM-DD"T00:00:00.000Z"'))"},
      {"int8", "N", std::nullopt, R"("c""x"::text)"},
      {"numeric", "N", std::nullopt, R"("c""x"::text)"},
      {"money", "N", std::nullopt, R"("c""x"::text)"},
      {"bytea", "U", std::nullopt,
       R"(CASE WHEN "c""x" IS NULL THEN NULL ELSE json_build_object('$kovra', 'buffer', 'value', translate(encode("c""x", 'base64'), E'\n', '')) END)"},
      {"timestamp", "D", std::nullopt, R"(to_char("c""x", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))"},
      {"timestamptz", "D", std::nullopt, R"(to_char("c""x" AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))"},
      {"_ProjectRole", "A", "e", R"("c""x"::text)"},
      {"_text", "A", "b", R"("c""x")"},
      {"_int8", "A", "b", R"("c""x")"},
      {"int4", "N", std::nullopt, R"("c""x")"},
      {"jsonb", "U", std::nullopt, R"("c""x")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_dump_column_expr("c\"x", c.type, c.category, c.element), c.expected) << c.type;
}

TEST(DumpLoadOrder, TablesParentsFirst) {
  // All tables point at this one empty array, so it must outlive them, and the order can come only
  // from the names and the edges.
  const Value rows = Value::array();
  auto tables = [&](std::initializer_list<const char*> names) {
    std::vector<DumpTable> out;
    for (const char* n : names) out.push_back({n, &rows});
    return out;
  };
  // Puts a space after each name, the last one included, which is why the expected strings end in
  // a space.
  auto names = [](const std::vector<DumpTable>& order) {
    std::string out;
    for (const auto& t : order) out += t.name + " ";
    return out;
  };
  struct Case {
    std::vector<DumpTable> pending;
    // The referring table comes first, then its parent: {"B", "A"} means that A must load before
    // B. An edge from a table to itself does not hold it back.
    std::vector<std::pair<std::string, std::string>> edges;
    std::string expected;
  } cases[] = {
      {tables({"B", "A"}), {{"B", "A"}}, "A B "},
      {tables({"M"}), {{"M", "M"}}, "M "},
      // A parent outside the dump holds nothing back.
      {tables({"B"}), {{"B", "Gone"}}, "B "},
      // C -> B -> A: one table per pass.
      {tables({"C", "B", "A"}), {{"C", "B"}, {"B", "A"}}, "A B C "},
      // D and E reference each other; F waits for D; they follow the rest in dump order.
      {tables({"F", "D", "X", "E"}), {{"D", "E"}, {"E", "D"}, {"F", "D"}}, "X F D E "},
  };
  for (const auto& c : cases) EXPECT_EQ(names(order_dump_tables(c.pending, c.edges)), c.expected);
}

// The function returns positions rather than rows. Rows with nothing to wait for keep their input
// order, and a reference to an absent row or to the row itself is ignored.
TEST(DumpLoadOrder, RowsAfterTheRowsTheyReferTo) {
  auto rows = [](const char* json) {
    std::vector<Value> out;
    for (const auto& r : Value::parse(json)) out.push_back(r);
    return out;
  };
  // The referring columns come first, then the columns they point to, matched pairwise, so a
  // composite key lists several names on each side.
  const std::vector<SelfReference> parent = {{{"parentId"}, {"id"}}};
  struct Case {
    const char* what;
    std::vector<Value> rows;
    std::vector<SelfReference> refs;
    // Positions in `rows` in load order: {1, 0} loads the second row first. In the case with two
    // references, q needs x through quoted and x needs y through parentId, which gives {2, 1, 0}.
    std::vector<std::size_t> expected;
  } cases[] = {
      {"reply before its parent", rows(R"([{"id":"r","parentId":"p"},{"id":"p","parentId":null}])"), parent, {1, 0}},
      {"chain in reverse",
       rows(R"([{"id":"c","parentId":"b"},{"id":"b","parentId":"a"},{"id":"a"}])"),
       parent,
       {2, 1, 0}},
      {"already in order", rows(R"([{"id":"a"},{"id":"b","parentId":"a"},{"id":"c"}])"), parent, {0, 1, 2}},
      {"unknown parent", rows(R"([{"id":"a","parentId":"zz"},{"id":"b"}])"), parent, {0, 1}},
      {"row referring to itself", rows(R"([{"id":"a","parentId":"a"}])"), parent, {0}},
      {"cycle keeps going", rows(R"([{"id":"a","parentId":"b"},{"id":"b","parentId":"a"}])"), parent, {1, 0}},
      {"two references",
       rows(R"([{"id":"q","quoted":"x","parentId":null},{"id":"x","parentId":"y"},{"id":"y"}])"),
       {{{"parentId"}, {"id"}}, {{"quoted"}, {"id"}}},
       {2, 1, 0}},
      {"composite key with a null part refers to nothing",
       rows(R"([{"k1":1,"k2":2,"p1":3,"p2":null},{"k1":3,"k2":null}])"),
       {{{"p1", "p2"}, {"k1", "k2"}}},
       {0, 1}},
      {"composite key",
       rows(R"([{"k1":1,"k2":2,"p1":3,"p2":4},{"k1":3,"k2":4}])"),
       {{{"p1", "p2"}, {"k1", "k2"}}},
       {1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(order_self_referencing_rows(c.rows, c.refs), c.expected) << c.what;

  // A long reply chain does not recurse on the stack.
  std::vector<Value> chain;
  // Long enough that one nested call per row would exhaust a usual thread stack.
  const std::size_t n = 200000;
  for (std::size_t i = 0; i < n; ++i) {
    Value row = Value::object();
    row["id"] = std::to_string(i);
    // Row i refers to row i + 1 and the last row to nothing, so the input is exactly backwards and
    // row 0 waits for all the others.
    if (i + 1 < n) row["parentId"] = std::to_string(i + 1);
    chain.push_back(row);
  }
  const auto order = order_self_referencing_rows(chain, parent);
  // Must stop the test on a mismatch, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(order.size(), n);
  EXPECT_EQ(order.front(), n - 1);
  EXPECT_EQ(order.back(), 0u);
}
