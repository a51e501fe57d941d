/*
 * Checks how stored document content becomes plain text, how its length in UTF-16 units and its
 * preview are worked out, and who is told of a new mention. Small literals go through free
 * functions, and the results are compared with exact strings or with a second function that must
 * agree. The tests share no state.
 */
#include "notes/document_text.h"

#include "json/json.h"
#include "notes/documents.h"
#include "projects/activity.h"
#include "text/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// The parse result is dereferenced unchecked, so a literal passed here must be valid JSON.
json::Value J(std::string_view text) { return *json::parse(text); }

TEST(DocumentPlainText, JoinsValuesInJavaScriptPropertyOrder) {
  struct Case {
    const char* content;
    const char* text;
  };
  // Siblings are joined by one blank, and values other than strings give an empty text: [null,
  // true, [], {}, "y"] is four empty texts and "y", hence four blanks before it. Index keys end at
  // 4294967294, so 4294967295 keeps its place after 9, 10 and 4294967294.
  const Case cases[] = {
      {R"("a<b>c")", "a c"},
      {R"("<p>merhaba</p> <br/>")", " merhaba   "},
      {R"([1, "x"])", " x"},
      {R"([null, true, [], {}, "y"])", "    y"},
      {R"({"b": "B", "a": "A", "1": "one", "0": "zero"})", "zero one B A"},
      // Only canonical array indices move forward: "01" and "-1" keep their place.
      {R"({"1": "e", "0": "d", "01": "c", "-1": "b", "b": "a"})", "d e c b a"},
      {R"({"4294967295": "x", "4294967294": "y", "10": "z", "9": "w"})", "w z y x"},
      {R"({"nodes": [{"text": "<b>@ali</b>"}, {"text": "bir"}], "version": 1})", " @ali  bir "},
      {R"(42)", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(document_plain_text(J(c.content)), c.text) << c.content;
}

TEST(DocumentPlainText, StripsTagsLikeTheLeftmostMatchOfTheTagPattern) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"no tags", "no tags"},
      {"<>", "<>"},  // a tag holds at least one character
      {"<><a>", "<> "},
      {"<a<b>c>", " c>"},   // the first ">" ends the tag, "<" inside it included
      {"x<a\nb>y", "x y"},  // line breaks are characters of a tag
      {"a < b", "a < b"},   // never closed
      {"<<<<", "<<<<"},
      {"1 > 0 <i>", "1 > 0  "},
      {"<\xC3\xA7>\xC3\xA7", " \xC3\xA7"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The function appends to its first argument, so the string is declared afresh for each case.
    append_without_tags(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // One pass: a long run of unclosed "<" and a long run of "<>" finish at once.
  std::string out;
  append_without_tags(out, std::string(2'000'000, '<'));
  EXPECT_EQ(out.size(), 2'000'000u);
  std::string pairs;
  for (int i = 0; i < 500'000; ++i) pairs += "<>";
  out.clear();
  append_without_tags(out, pairs);
  EXPECT_EQ(out, pairs);
}

TEST(Utf16UnitsOfUtf8, CountsAsTheDecodedText) {
  for (const char* text : {"", "abc", "\xC3\xA9", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xF0\x9F\x98\x80x", "a\"\\\n"}) {
    EXPECT_EQ(utf16_units_of_utf8(text), platform::text::utf16_length(text)) << text;
  }
  // The first character lies outside the basic plane and takes a surrogate pair, the second takes
  // one unit: 2 + 1 = 3.
  EXPECT_EQ(utf16_units_of_utf8("\xF0\x9F\x98\x80\xC3\xA9"), 3u);
}

TEST(DocumentMentionActivities, NotifiesNewlyMentionedUsersWithAccess) {
  NewActivity notice = new_activity_default();
  notice.kind = "MENTION";
  notice.actor_id = "editor";
  // "old" was mentioned before and "stranger" has no access, so both drop out; the rest keep the
  // order of mention, not that of the access list.
  const auto out = document_mention_activities({"holder", "old", "stranger", "owner"}, {"old"},
                                               {"owner", "holder", "old", "editor"}, notice);
  std::vector<std::string> recipients;
  for (const auto& a : out) {
    recipients.push_back(a.user_id);
    EXPECT_EQ(a.kind, "MENTION");
  }
  EXPECT_EQ(recipients, (std::vector<std::string>{"holder", "owner"}));
}

TEST(ActivityPreviewSource, DecidesThePreviewOfTheWholeText) {
  const std::string long_word(300, 'a');
  const std::string astral = "\xF0\x9F\x98\x80";
  std::string astrals;
  for (int i = 0; i < 100; ++i) astrals += astral;
  const std::vector<std::string> texts = {
      "",
      "  kısa   metin \n",
      long_word,
      std::string(139, 'b') + "   " + long_word,  // the cut falls on a collapsed blank
      std::string(140, 'c') + " \t " + "d",
      std::string(10'000, ' ') + long_word,
      astrals + " " + astrals,
  };
  for (const auto& text : texts) {
    const std::string_view source = activity_preview_source(text);
    // The preview of the shortened source must equal the preview of the whole text, wherever the
    // cut falls.
    EXPECT_EQ(activity_preview(source), activity_preview(text)) << text.substr(0, 20);
    EXPECT_LE(source.size(), text.size());
  }
  // Without this bound, a source that returned the whole text would pass the loop above.
  EXPECT_LT(activity_preview_source(long_word).size(), 150u);
}

}  // namespace
}  // namespace kovra
