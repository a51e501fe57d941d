/*
 * Checks the text, JSON, number and time rules behind hub posts, achievements and screenshots,
 * with tables of inputs and expected results. The functions under test get their input as
 * arguments, except that the time reader also depends on the TZ variable of the process. Tests of
 * that reader therefore hold a ZoneScope while they call it, and pass the current time in so that
 * results don't depend on the clock. Small helpers parse JSON literals, build long texts and
 * compute UTC milliseconds.
 */
#include "hub/hub_rules.h"

#include "hub/discover_rules.h"
#include "hub/screenshot_rules.h"
#include "json/json.h"
#include "text/time.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
json::Value J(std::string_view text) { return *json::parse(text); }

// Counts pieces, not characters: "y " taken 200 times is 400 characters long. Zero times gives an
// empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PreviewText, JoinsWordsAndCutsToTheMaximum) {
  struct Case {
    std::string text;
    // Counts characters, with the ellipsis included, so a maximum of 1 leaves room for nothing but
    // "…" when "ab" is cut.
    std::size_t max;
    std::string out;
  };
  const std::string ten = "abcdefghij";
  const Case cases[] = {
      {"  bir   iki\nüç  ", 120, "bir iki üç"},
      {"\u00a0a\u2003b\u3000\u0085c\u2028", 120, "a b c"},
      {ten, 10, ten},                     // exactly the maximum: whole, no ellipsis
      {ten + "k", 10, "abcdefghi…"},      // one more: max - 1 characters and "…"
      {"abcdefgh ijk", 10, "abcdefgh…"},  // the cut lands right after a blank, which goes
      {"çğüşöıİ çğüş", 8, "çğüşöıİ…"},    // characters, not bytes
      {"😀😀😀😀", 3, "😀😀…"},
      {" \t\n\u3000 ", 5, ""},
      {"", 1, ""},
      {"ab", 1, "…"},
      {"\uFEFFa", 5, "\uFEFFa"},  // U+FEFF is no white space here
  };
  for (const auto& c : cases) EXPECT_EQ(preview_text(c.text, c.max), c.out) << c.text << " / " << c.max;
}

TEST(NewsText, DerivesTitleAndExcerptFromTitleAndContent) {
  struct Case {
    // Parsed before use, so that rows can also pass null or a number as the stored title.
    const char* title;    // JSON
    std::string content;  // text
    std::string out_title;
    std::string out_excerpt;
  };
  const std::string hundred = repeat("x", 70) + " " + repeat("y", 29);  // 100 characters, a blank at the cut
  // A marker starting with "[[kovra-" is removed up to the next "]]", or to the end of the text if
  // none follows; "[[kovra]]" lacks the dash and stays. Lines that clean to nothing, such as
  // "***", are skipped in the search for a title. A first line of 90 characters is still a whole
  // title, but 91 are cut to 72, that is 71 and "…". In the last row 119 times "y " plus "y" makes
  // 239 characters, and "…" fills the 240.
  const Case cases[] = {
      // A stored title counts once trimmed; the content is the excerpt.
      {R"("  Sürüm 1.2  ")", "Notlar\nburada", "Sürüm 1.2", "Notlar burada"},
      {R"("Başlık")", "bir [[kovra-mention:42]] iki", "Başlık", "bir iki"},
      {R"("Başlık")", "bir [[kovra-mention:42 iki", "Başlık", "bir"},
      {R"("Başlık")", "a[[kovra-x]]b[[kovra-y]]c ]] d", "Başlık", "abc ]] d"},
      {R"("Başlık")", "[[kovra]] kalır", "Başlık", "[[kovra]] kalır"},
      // Without a title the first cleaned line is the title and the others the excerpt.
      {"null", "bir [[kovra-mention:42]] iki", "bir iki", ""},
      {"null", "  ## Yeni sürüm  \r\n**Önemli değişiklikler**\r\n\r\n* madde *\n", "Yeni sürüm",
       "Önemli değişiklikler madde"},
      {R"("   ")", "# \n***\nTek satır", "Tek satır", ""},
      {"42", "Sayı başlık sayılmaz\nikinci", "Sayı başlık sayılmaz", "ikinci"},
      {"null", "", "", ""},
      {"null", "# #  İki kez  ##", "# İki kez ##", ""},  // only the leading run of "#" goes
      // One long line: cut to 72 for the title, whole (up to 240) as the excerpt.
      {"null", hundred, repeat("x", 70) + "…", hundred},
      {"null", repeat("x", 90), repeat("x", 90), ""},
      {"null", repeat("x", 91), repeat("x", 71) + "…", repeat("x", 91)},
      {R"("B")", repeat("y ", 200), "B", repeat("y ", 119) + "y…"},
  };
  for (const auto& c : cases) {
    // The content is wrapped as a JSON string rather than parsed, so its line breaks and quotes
    // need no escaping.
    const NewsText out = news_title_and_excerpt(J(c.title), json::Value(c.content));
    EXPECT_EQ(out.title, c.out_title) << c.title << " / " << c.content;
    EXPECT_EQ(out.excerpt, c.out_excerpt) << c.title << " / " << c.content;
  }
  // Content that is not a text counts as empty.
  EXPECT_EQ(news_title_and_excerpt(J(R"("T")"), J("[1]")).excerpt, "");
}

TEST(HubFieldConverters, EmptyToNullClearsAndNonEmptyKeeps) {
  using K = NullableString::Kind;
  // Absent has to stay absent, since turning it into null would clear a field that the request
  // never mentioned.
  EXPECT_EQ(empty_to_null(std::nullopt), NullableString{});
  EXPECT_EQ(empty_to_null(std::string()), (NullableString{K::null, {}}));
  EXPECT_EQ(empty_to_null(std::string("a")), (NullableString{K::text, "a"}));
  // Here an empty text counts as not given, so it can't clear anything, in contrast to the
  // converter above.
  EXPECT_EQ(non_empty(std::nullopt), std::nullopt);
  EXPECT_EQ(non_empty(std::string()), std::nullopt);
  EXPECT_EQ(non_empty(std::string("a")), std::optional<std::string>("a"));
}

TEST(MarkUnlockedByMe, LooksForTheCallerAmongTheUnlocks) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The flag is true when an object in the unlocks array has the caller's id as a string; a bare
  // "u1", a numeric id or another member name doesn't count. Unlocks that are missing or not an
  // array give false. A flag already present is overwritten, so a stale true can't survive. A
  // value that isn't an object comes back unchanged.
  const Case cases[] = {
      {R"({"id":"a","unlocks":[{"userId":"u2"},{"userId":"u1"}]})",
       R"({"id":"a","unlocks":[{"userId":"u2"},{"userId":"u1"}],"unlockedByMe":true})"},
      {R"({"unlocks":[{"userId":"u2"}]})", R"({"unlocks":[{"userId":"u2"}],"unlockedByMe":false})"},
      {R"({"unlocks":[]})", R"({"unlocks":[],"unlockedByMe":false})"},
      {R"({"id":"a"})", R"({"id":"a","unlockedByMe":false})"},
      {R"({"unlocks":{"userId":"u1"}})", R"({"unlocks":{"userId":"u1"},"unlockedByMe":false})"},
      {R"({"unlocks":["u1",{"userId":1},{"user":"u1"}]})",
       R"({"unlocks":["u1",{"userId":1},{"user":"u1"}],"unlockedByMe":false})"},
      {R"({"unlockedByMe":true,"unlocks":[]})", R"({"unlockedByMe":false,"unlocks":[]})"},
      {R"([{"userId":"u1"}])", R"([{"userId":"u1"}])"},
      {"null", "null"},
  };
  // Comparing the written JSON also checks member order: a new flag goes last, an existing one
  // keeps its place.
  for (const auto& c : cases) EXPECT_EQ(json::write(mark_unlocked_by_me(J(c.in), "u1")), c.out) << c.in;
}

TEST(ScreenshotValues, JsNumberIsNumberOfTheValue) {
  struct Case {
    const char* value;  // JSON; nullptr for an absent value
    double out;         // NAN for not-a-number
  };
  // Follows JavaScript's conversion: blanks around a number are ignored, an empty text is 0, and
  // trailing letters spoil the number. An array with one number or numeric text counts as that
  // element, so [[9]] unwraps twice to 9, while two elements give not-a-number.
  const Case cases[] = {
      {nullptr, NAN},     {"null", 0},     {"false", 0},        {"true", 1},       {"12.5", 12.5},
      {"-3", -3},         {R"("")", 0},    {R"("  42  ")", 42}, {R"("0x1f")", 31}, {R"("-Infinity")", -INFINITY},
      {R"("12px")", NAN}, {"[]", 0},       {"[7]", 7},          {R"(["8"])", 8},   {"[[9]]", 9},
      {"[1,2]", NAN},     {"[null]", NAN}, {"{}", NAN},
  };
  for (const auto& c : cases) {
    // The optional owns the parsed value for the duration of the call, because the function takes
    // a pointer and null stands for an absent value.
    const std::optional<json::Value> value = c.value ? std::optional<json::Value>(J(c.value)) : std::nullopt;
    const double got = js_number(value ? &*value : nullptr);
    // NaN is unequal to itself, so an equality check could never pass for these rows.
    if (std::isnan(c.out)) {
      EXPECT_TRUE(std::isnan(got)) << (c.value ? c.value : "absent") << " gave " << got;
    } else {
      EXPECT_EQ(got, c.out) << (c.value ? c.value : "absent");
    }
  }
}

TEST(ScreenshotValues, NormalizeCaptionCollapsesTrimsAndCuts) {
  struct Case {
    json::Value value;
    std::optional<std::string> out;
  };
  // Values that aren't text are converted as JavaScript would, so an array joins with commas, but
  // null and blank text give no caption. The limit counts UTF-16 units: 499 "é" and an emoji of
  // two units make 501, and cutting at 500 would split the emoji, so it is dropped whole.
  const Case cases[] = {
      {json::Value(nullptr), std::nullopt},
      {json::Value("  iki\n\tkelime  "), "iki kelime"},
      {json::Value(" \t\n "), std::nullopt},
      {json::Value("a\uFEFF\u0085\u00a0b\uFEFF"), "a b"},  // U+FEFF and U+0085 are white space here
      {json::Value(12.5), "12.5"},
      {json::Value(false), "false"},
      {J(R"(["a","b"])"), "a,b"},
      {json::Value(repeat("é", 499) + "😀"), repeat("é", 499)},  // 500 UTF-16 units, no half pair
      {json::Value(repeat("a", 600)), repeat("a", 500)},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_caption(&c.value), c.out) << json::write(c.value);
  EXPECT_EQ(normalize_caption(nullptr), std::nullopt);
}

// Sets TZ for one test and puts the earlier value back.
class ZoneScope {
 public:
  // The old value is copied before setenv runs, since that call may invalidate the pointer from
  // getenv. The change affects the whole process, so no other thread should be using the
  // environment meanwhile.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
  }
  // A TZ that was not set is removed again rather than set to an empty string, which would select
  // UTC instead of the system's zone.
  ~ZoneScope() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
  }

 private:
  // Empty when TZ was not set at all, which differs from a TZ set to an empty text.
  std::optional<std::string> saved_;
};

// Gives milliseconds since the Unix epoch. The time of day is added to the start of the day:
// 8:30:00.123 adds 30,600,123. Nothing is range-checked, so callers must pass a real date and
// time.
std::int64_t utc_millis(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return platform::text::days_from_civil(y, mo, d) * 86400000 + ((h * 60 + mi) * 60 + s) * 1000 + ms;
}

TEST(ParseTakenAt, ReadsUtcBareAndLocalFormsInsideTheWindow) {
  ZoneScope zone("Europe/Berlin");
  // Also the fallback for unusable input. Its odd 500 milliseconds keep it from matching a parsed
  // time by accident.
  const std::int64_t now = utc_millis(2026, 11, 1, 12, 0, 0, 500);
  // 365 days in milliseconds, the reach of the window into the past.
  const std::int64_t year = 31536000000;
  struct Case {
    const char* value;  // JSON
    std::int64_t out;
  };
  // A bare date means midnight UTC, whereas a date and time without a zone is local. An offset is
  // subtracted: 12:00 at +03:30 is 08:30 UTC. Fraction digits past the third are cut, not rounded,
  // so .1239 gives 123. Local times that the clock skips or shows twice have no single meaning and
  // fall back to now.
  const Case cases[] = {
      {R"("2026-07-01T12:00:00Z")", utc_millis(2026, 7, 1, 12)},
      {R"("2026-07-01t12:00:00.1239+03:30")", utc_millis(2026, 7, 1, 8, 30, 0, 123)},
      {R"("2026-07-01")", utc_millis(2026, 7, 1)},
      {R"("2026-7-1")", utc_millis(2026, 7, 1)},
      // Local readings: summer time +02:00, winter time +01:00.
      {R"("2026-07-01T12:00:00")", utc_millis(2026, 7, 1, 10)},
      {R"("2026-07-01T12:00:00.25")", utc_millis(2026, 7, 1, 10, 0, 0, 250)},
      {R"("2026-07-01T12:00")", utc_millis(2026, 7, 1, 10)},
      {R"("2026-01-15T12:00:00")", utc_millis(2026, 1, 15, 11)},
      // The clock skips 02:00-03:00 on 29 March and shows 02:00-03:00 twice on 25 October.
      {R"("2026-03-29T02:30:00")", now},
      {R"("2026-03-29T03:30:00")", utc_millis(2026, 3, 29, 1, 30)},
      {R"("2026-10-25T02:30")", now},
      {R"("2026-10-25T03:30")", utc_millis(2026, 10, 25, 2, 30)},
      // Not one of the forms.
      {R"("")", now},
      {R"("gestern")", now},
      {R"("2026-07-01T12")", now},
      {R"("2026-07-01 12:00")", now},
      {R"("2026-02-30")", now},
      {R"("2026-13-01")", now},
      {R"("2026-07-01T12:00:00.")", now},
      {R"("2026-07-01T12:00Z")", now},
      {"1780000000000", now},
      {"null", now},
      {"[]", now},
  };
  for (const auto& c : cases) {
    const json::Value value = J(c.value);
    EXPECT_EQ(parse_taken_at(&value, now), c.out) << c.value;
  }
  EXPECT_EQ(parse_taken_at(nullptr, now), now);

  // Both ends of the window belong to it.
  for (const auto& [at, kept] : std::initializer_list<std::pair<std::int64_t, bool>>{
           {now - year, true}, {now - year - 1, false}, {now + 300000, true}, {now + 300001, false}}) {
    // The text carries milliseconds, so a time one millisecond outside the window is still outside
    // after formatting and parsing.
    const json::Value value(platform::text::utc_iso_millis(at));
    EXPECT_EQ(parse_taken_at(&value, now), kept ? at : now) << value.get<std::string>();
  }
}

// The same local noon is read under three zones in one process, so a zone cached from the first
// call would fail the later blocks. The braces end one ZoneScope before the next begins.
TEST(ParseTakenAt, TakesTheZoneFromTzAtEveryCall) {
  const std::int64_t now = utc_millis(2026, 11, 1);
  const json::Value noon("2026-07-01T12:00:00");
  {
    // Tokyo is nine hours ahead of UTC, so noon there is 03:00 UTC.
    ZoneScope zone("Asia/Tokyo");
    EXPECT_EQ(parse_taken_at(&noon, now), utc_millis(2026, 7, 1, 3));
  }
  {
    // The leading colon is a permitted form of TZ and must not hide the zone name. New York is on
    // summer time in July, four hours behind, which gives 16:00 UTC.
    ZoneScope zone(":America/New_York");
    EXPECT_EQ(parse_taken_at(&noon, now), utc_millis(2026, 7, 1, 16));
  }
  {
    ZoneScope zone("Nowhere/Else");  // unknown names read as UTC
    EXPECT_EQ(parse_taken_at(&noon, now), utc_millis(2026, 7, 1, 12));
  }
}

}  // namespace
}  // namespace kovra
