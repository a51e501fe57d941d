// Quoting helpers: the exact text, and that the server reads back what went in.
#include "pg/pg.h"
#include "test_db.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pg = platform::pg;

namespace {

// Strings that break naive quoting: quotes, backslashes, array and comment syntax, a parameter
// mark, and the word NULL as plain text.
const std::vector<std::string> kAwkward = {
    "",     "plain",    "two words", "it's",       "say \"hi\"", "back\\slash", "\\\"",   "a,b",  "{braces}", "NULL",
    "null", " padded ", "tab\there", "line\nfeed", "ünïcødé",    "$1",          "'); --", "E'x'", "\\'",      "\"\"",
};

TEST(PgQuote, ExactForms) {
  EXPECT_EQ(pg::quote_ident("users"), "\"users\"");
  EXPECT_EQ(pg::quote_ident("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(pg::quote_literal("it's"), "'it''s'");
  // A backslash switches to the E form, where it is doubled like the quote, so the text reads the
  // same under either string setting.
  EXPECT_EQ(pg::quote_literal("a\\b'c"), "E'a\\\\b''c'");
  EXPECT_EQ(pg::text_array({}), "{}");
  EXPECT_EQ(pg::text_array({"a", "b\"c", "d\\e", ""}), "{\"a\",\"b\\\"c\",\"d\\\\e\",\"\"}");
}

using PgQuoteServer = pgtest::PgTest;

TEST_F(PgQuoteServer, ServerReadsBackWhatWentIn) {
  auto db = pg::connect(pgtest::db_url());
  // With the setting off, the server treats backslashes in plain literals as escapes, so both
  // modes are tried.
  for (const bool standard_strings : {true, false}) {
    db->exec_script(std::string("SET standard_conforming_strings = ") + (standard_strings ? "on" : "off"));
    for (const auto& text : kAwkward) {
      SCOPED_TRACE(text + (standard_strings ? " (standard strings)" : " (escape strings)"));
      EXPECT_EQ(db->fetch_optional("SELECT " + pg::quote_literal(text))->str(0), text);
      // The server refuses a zero-length identifier, so the empty string is tried only as a
      // literal.
      if (!text.empty()) {
        EXPECT_EQ(db->fetch_optional("SELECT 1 AS " + pg::quote_ident(text))->size(), 1u);
        EXPECT_EQ(db->exec("SELECT 1 AS " + pg::quote_ident(text)).column_name(0), text);
      }
    }
  }
  db->exec_script("RESET standard_conforming_strings");

  // The ordinality column keeps the array's order, so elements can be compared by index.
  auto elements = db->fetch_all("SELECT e, e IS NULL FROM unnest($1::text[]) WITH ORDINALITY AS u(e, n) ORDER BY n",
                                {pg::text_array(kAwkward)});
  ASSERT_EQ(elements.size(), kAwkward.size());
  for (std::size_t i = 0; i < kAwkward.size(); ++i) {
    EXPECT_EQ(elements[i].str(0), kAwkward[i]);
    // An unquoted NULL element would be read as a null, so the texts "NULL" and "null" depend on
    // the array quoting.
    EXPECT_FALSE(elements[i].boolean(1)) << kAwkward[i];
  }
  EXPECT_EQ(db->fetch_optional("SELECT cardinality($1::text[])", {pg::text_array({})})->i64(0), 0);
}

}  // namespace
