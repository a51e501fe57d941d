// Folder names are compared without regard to letter case but character by character: the
// pattern that carries a name into ILIKE, checked against the database itself.
#include "projects/project_rules.h"
#include "support/scratch_db.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(LiteralLikePattern, MatchesOnlyTheNameItselfWithoutRegardToCase) {
  test_support::ScratchDatabase scratch("notes_like");
  struct Case {
    const char* stored;
    const char* name;
    bool same;
  };
  const Case cases[] = {
      {"axb", "a_b", false},  {"axb", "a%", false},   {"a_b", "a_b", true},    {"a%", "a%", true},
      {"Docs", "docs", true}, {"DOCS", "dOcS", true}, {"a\\b", "a\\b", true},  {"a\\b", "a\\\\b", false},
      {"ab", "a\\", false},   {"100%", "100%", true}, {"100x", "100%", false}, {"plan", "plans", false},
  };
  for (const auto& c : cases) {
    auto row =
        scratch.db().fetch_optional(R"(SELECT $1::text ILIKE $2 ESCAPE '\')", {c.stored, literal_like_pattern(c.name)});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->boolean(0), c.same) << c.stored << " / " << c.name;
  }
  EXPECT_EQ(literal_like_pattern("a_b%c\\"), "a\\_b\\%c\\\\");
}

}  // namespace
}  // namespace kovra
