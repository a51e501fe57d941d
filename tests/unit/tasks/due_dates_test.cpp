#include "tasks/due_dates.h"

#include "support/api_error.h"
#include "support/files.h"
#include "text/local_time.h"
#include "text/time.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

using test_support::ScopedEnv;

std::string converted(std::string_view text) {
  auto instant = convert_due_date_text(text);
  return instant ? platform::text::utc_iso_millis(*instant) : "Invalid Date";
}

TEST(IsoDatePattern, VerdictsOfTheValidationPattern) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"2026", true},
      {"2026-07", true},
      {"2026-03-01", true},
      {"20260301", true},
      {"+2026-03-01", true},
      {"2026-W09", true},
      {"2026-W09-7", true},
      {"2026-060", true},
      {"2026-03-01T10", true},
      {"2026-03-01T1030", true},
      {"2026-03-01T10:30.5", true},
      {"2026-03-01\t10:00", true},
      {"2026-03-01T", true},
      {"2026-03-01TZ", true},
      {"2026-03-01T2400", true},
      {"2026-03-01T24:00", true},
      {"2026-03-01T10:00:00.123+03:00", true},
      {"2026-03-01 10:00Z", true},
      {"2026-03-01T10:00+0300", true},
      {"2026-03-01T10:00-01:30", true},
      {"2026-03-01T24:0000", true},    // seconds after 24:00 meet an unset reference, which matches nothing
      {"2026-03-01T10:00Z\n", false},  // "$" is the very end
      {"2026-03-01Z", false},          // no zone straight after a date
      {"2026-03-01t10:00z", false},
      {"2026-03-01T10:00 +03", false},
      {"2026-0301", false},
      {" 2026-03-01 ", false},
      {"01.03.2026", false},
      {"2026-13-01", false},
      {"2026-03-32", false},
      {"202601", false},                                  // four digits then two more is not a year
      {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA6-03-01", false},  // Arabic-Indic digits
      {"2026-03-01\xC2\xA0"
       "10:00",
       false},  // a no-break space is no \s here
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_iso_date_pattern(c.text), c.valid) << c.text;
  json::Value number = 20260301;
  EXPECT_FALSE(is_iso_date_string(&number));
  EXPECT_FALSE(is_iso_date_string(nullptr));
}

TEST(ConvertDueDate, EdgeCasesInAZoneWithoutDaylightSaving) {
  ScopedEnv tz("TZ", "Europe/Istanbul");
  struct Case {
    const char* text;
    const char* instant;
  };
  const Case cases[] = {
      {"2026-03-01", "2026-03-01T00:00:00.000Z"},
      {"2026-03-01T10:00", "2026-03-01T07:00:00.000Z"},
      {"2026-03-01T10:00Z", "2026-03-01T10:00:00.000Z"},
      {"2026-03-01t10:00z", "2026-03-01T10:00:00.000Z"},
      {"2026-03-01 10:00Z", "2026-03-01T10:00:00.000Z"},
      {"2026-03-01T10:00+03:00", "2026-03-01T07:00:00.000Z"},
      {"2026-03-01T10:00+0300", "2026-03-01T07:00:00.000Z"},
      {"2026-03-01T10:00 +03", "2026-03-01T07:00:00.000Z"},
      {"2026-03-01T10:00-01:30", "2026-03-01T11:30:00.000Z"},
      {"2026", "2026-01-01T00:00:00.000Z"},
      {"2026-07", "2026-07-01T00:00:00.000Z"},
      {"2026-02-29", "2026-03-01T00:00:00.000Z"},
      {"2028-02-30", "2028-03-01T00:00:00.000Z"},
      {"2026-02-30", "2026-03-02T00:00:00.000Z"},
      {"2026-04-31", "2026-05-01T00:00:00.000Z"},
      {"2026-03-01T24:00", "2026-03-01T21:00:00.000Z"},  // 00:00 of the next day, local
      {"2026-03-01T24:00:01", "Invalid Date"},
      {"2026-03-01T24:00:00.001", "Invalid Date"},
      {"2026-03-01T24:00:00.0001", "2026-03-01T21:00:00.000Z"},
      {"2026-03-01T10:30:45.9999Z", "2026-03-01T10:30:45.999Z"},
      {"2026-03-01T10:30:45.5Z", "2026-03-01T10:30:45.500Z"},
      {"2026-03-01T10:30:45,05Z", "2026-03-01T10:30:45.050Z"},
      {"2026-13-01", "Invalid Date"},
      {"2026-00-10", "Invalid Date"},
      {"2026-03-32", "Invalid Date"},
      {"2026-03-01T23:60", "Invalid Date"},
      {"2026-03-01T23:59:60", "Invalid Date"},
      {"+002026-03-01", "2026-03-01T00:00:00.000Z"},
      {"-000000-01-01", "0000-01-01T00:00:00.000Z"},
      {" 2026-03-01 ", "2026-03-01T00:00:00.000Z"},
      {"2026-0301", "2026-01-01T03:01:00.000Z"},               // the hyphen and four digits read as a zone
      {"2026-03-01\xE2\x80\x83", "2026-03-01T00:00:00.000Z"},  // an em space is trimmed
      {"+262143-01-01", "Invalid Date"},
      {"-262143-01-01", "-262143-01-01T00:00:00.000Z"},
      {"2026-03-01T10:00Z\n", "2026-03-01T10:00:00.000Z"},  // trimmed before matching
  };
  for (const auto& c : cases) EXPECT_EQ(converted(c.text), c.instant) << c.text;
}

TEST(ConvertDueDate, TextsOnlyTheValidationPatternAccepts) {
  for (const char* text :
       {"+2026-03-01", "20260301", "2026-W09", "2026-W09-7", "2026-060", "2026-03-01T10", "2026-03-01T1030",
        "2026-03-01T10:30.5", "2026-03-01\t10:00", "2026-03-01T", "2026-03-01TZ", "2026-03-01T2400"}) {
    EXPECT_TRUE(matches_iso_date_pattern(text)) << text;
    EXPECT_EQ(converted(text), "Invalid Date") << text;
  }
}

TEST(ConvertDueDate, DaylightSavingChangesInNewYork) {
  ScopedEnv tz("TZ", "America/New_York");
  EXPECT_EQ(converted("2026-03-08T02:30"), "Invalid Date");  // skipped
  EXPECT_EQ(converted("2026-03-08T03:00"), "2026-03-08T07:00:00.000Z");
  EXPECT_EQ(converted("2026-11-01T01:30"), "2026-11-01T05:30:00.000Z");  // repeated: the earlier
  EXPECT_EQ(converted("2026-11-01T02:00"), "2026-11-01T07:00:00.000Z");
  EXPECT_EQ(converted("2045-07-01T12:00"), "2045-07-01T16:00:00.000Z");  // rules past the zone file's table
  EXPECT_EQ(converted("2026-07-01"), "2026-07-01T00:00:00.000Z");        // a date alone stays UTC
}

TEST(ParseDueDate, WhatTheServerCannotReadIsTheValidationErrorOfItsField) {
  ScopedEnv tz("TZ", "America/New_York");
  struct Case {
    json::Value value;
    const char* instant;  // nullptr: refused
  };
  const Case cases[] = {
      {json::Value("2027-01-15"), "2027-01-15T00:00:00.000Z"},
      {json::Value("+002027-01-15"), "2027-01-15T00:00:00.000Z"},
      {json::Value("2027-01-15T10:00"), "2027-01-15T15:00:00.000Z"},
      // Forms the validation pattern lets through and neither this reading nor JavaScript's
      // Date reads: week dates, ordinal dates, a signed four-digit year, the basic form.
      {json::Value("2027-W05"), nullptr},
      {json::Value("2027-W05-3"), nullptr},
      {json::Value("2027-032"), nullptr},
      {json::Value("+2027-01-15"), nullptr},
      {json::Value("20270115"), nullptr},
      {json::Value("2027-01-15T10"), nullptr},
      {json::Value("2027-01-15T24:00:01"), nullptr},
      {json::Value("2026-03-08T02:30"), nullptr},  // a local time the clock skips
      {json::Value(0), nullptr},
      {json::Value(true), nullptr},
      {json::Value::array(), nullptr},
  };
  for (const auto& c : cases) {
    if (c.instant) {
      EXPECT_EQ(platform::text::utc_iso_millis(parse_due_date(c.value, "dueAt")), c.instant) << json::write(c.value);
    } else {
      EXPECT_EQ(test_support::error_text([&] { parse_due_date(c.value, "dueAt"); }),
                test_support::field_error_text("dueAt"))
          << json::write(c.value);
    }
  }
  json::Value body = json::Value::object();
  body["a"] = false;
  body["b"] = "";
  body["c"] = "2026-03-01";
  body["d"] = "2026-W09";
  EXPECT_EQ(body_optional_date(body, "a"), std::nullopt);
  EXPECT_EQ(body_optional_date(body, "b"), std::nullopt);
  EXPECT_EQ(body_optional_date(body, "missing"), std::nullopt);
  EXPECT_EQ(body_optional_date(body, "c"), 1772323200000);
  EXPECT_EQ(test_support::error_text([&] { body_optional_date(body, "d"); }), test_support::field_error_text("d"));
}

TEST(TimestampParam, WritesYearsBeforeChristAsPostgresReadsThem) {
  EXPECT_EQ(timestamp_param(1772323200000), "2026-03-01 00:00:00.000");
  EXPECT_EQ(timestamp_param(*convert_due_date_text("0000-01-01")), "0001-01-01 00:00:00.000 BC");
  EXPECT_EQ(timestamp_param(*convert_due_date_text("-000044-03-15")), "0045-03-15 00:00:00.000 BC");
}

// --- GNU date as the oracle of local times ---------------------------------------------------------

// The wall readings from 3 hours before to 3 hours after each offset change of the zone in the
// years, every 20 minutes and 7 seconds, as "YYYY-MM-DD HH:MM:SS".
std::vector<std::string> readings_around_changes(const std::vector<std::int64_t>& years) {
  std::vector<std::string> out;
  for (std::int64_t year : years) {
    const std::int64_t start = platform::text::days_from_civil(year, 1, 1) * 86400;
    const std::int64_t end = platform::text::days_from_civil(year + 1, 1, 1) * 86400;
    for (std::int64_t t = start; t < end; t += 3600) {
      const auto before = platform::text::local_utc_offset_seconds(t);
      const auto after = platform::text::local_utc_offset_seconds(t + 3600);
      if (!before || !after || *before == *after) continue;
      for (std::int64_t wall = t + *before - 3 * 3600; wall <= t + *before + 3 * 3600; wall += 20 * 60 + 7) {
        std::string text = platform::text::utc_sql_millis(wall * 1000);
        out.push_back(text.substr(0, 19));
      }
    }
  }
  return out;
}

// GNU date run over the lines of a file in the zone: its standard output, line by line (a line
// it cannot read writes nothing there).
std::vector<std::string> gnu_date(const std::string& zone, const std::vector<std::string>& lines,
                                  const std::string& format) {
  test_support::TempDir dir;
  const auto input = dir / "in.txt";
  {
    std::FILE* f = std::fopen(input.c_str(), "w");
    for (const auto& l : lines) std::fprintf(f, "%s\n", l.c_str());
    std::fclose(f);
  }
  const std::string command = "TZ='" + zone + "' date -f '" + input.string() + "' '+" + format + "' 2>/dev/null";
  std::vector<std::string> out;
  std::FILE* p = ::popen(command.c_str(), "r");
  char line[128];
  while (p && std::fgets(line, sizeof line, p)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  if (p) ::pclose(p);
  return out;
}

// What GNU date says of a wall reading: forward, the instant `date -d` gives or none when it
// refuses the reading; backward, the instants (offsets every 15 minutes from -12 to +14 hours)
// whose local reading is the text. A repeated reading has two of those; `date -d` picks either,
// so the expectation is the earliest.
struct Oracle {
  std::optional<std::int64_t> forward;
  std::vector<std::int64_t> showing;
};

std::vector<Oracle> ask_gnu_date(const std::string& zone, const std::vector<std::string>& texts) {
  // Each text followed by the instant -1, whose "-1" marks where the text's answer ends.
  std::vector<std::string> forward_lines;
  for (const auto& t : texts) {
    forward_lines.push_back(t);
    forward_lines.push_back("@-1");
  }
  const auto forward = gnu_date(zone, forward_lines, "%s");
  std::vector<std::string> backward_lines;
  std::vector<std::int64_t> candidates;
  for (const auto& t : texts) {
    const std::int64_t wall = *convert_due_date_text(t + "Z") / 1000;
    for (std::int64_t offset = -12 * 3600; offset <= 14 * 3600; offset += 900) {
      candidates.push_back(wall - offset);
      backward_lines.push_back("@" + std::to_string(wall - offset));
    }
  }
  const auto backward = gnu_date(zone, backward_lines, "%F %T");
  std::vector<Oracle> out(texts.size());
  std::size_t f = 0;
  const std::size_t per_text = candidates.size() / texts.size();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (f < forward.size() && forward[f] != "-1") out[i].forward = std::stoll(forward[f++]);
    ++f;  // the marker
    for (std::size_t k = i * per_text; k < (i + 1) * per_text && k < backward.size(); ++k) {
      if (backward[k] == texts[i]) out[i].showing.push_back(candidates[k]);
    }
  }
  return out;
}

TEST(ConvertDueDate, ZoneLessDateTimesAgreeWithGnuDate) {
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> zones = {
      {"America/New_York", {1974, 2026, 2044}},
      {"Europe/Berlin", {1980, 2026}},
      {"Europe/Istanbul", {2015, 2016}},
      {"Australia/Lord_Howe", {2026}},  // half-hour changes
      {"America/Sao_Paulo", {2018}},    // changes at midnight
      {"Pacific/Apia", {2011}},         // a whole day skipped
  };
  std::size_t skipped = 0, repeated = 0;
  for (const auto& [zone, years] : zones) {
    ScopedEnv tz("TZ", zone);
    const std::vector<std::string> texts = readings_around_changes(years);
    ASSERT_FALSE(texts.empty()) << zone;
    const auto oracle = ask_gnu_date(zone, texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const Oracle& o = oracle[i];
      ASSERT_EQ(o.forward.has_value(), !o.showing.empty()) << zone << " " << texts[i];
      if (o.forward) {
        EXPECT_NE(std::find(o.showing.begin(), o.showing.end(), *o.forward), o.showing.end()) << texts[i];
      }
      const std::optional<std::int64_t> expected =
          o.showing.empty() ? std::nullopt : std::optional(*std::min_element(o.showing.begin(), o.showing.end()));
      skipped += o.showing.empty();
      repeated += o.showing.size() > 1;
      std::string iso = texts[i];
      iso[10] = 'T';
      const auto ours = convert_due_date_text(iso);
      EXPECT_EQ(ours ? std::optional(*ours / 1000) : std::nullopt, expected) << zone << " " << texts[i];
    }
  }
  // The readings reach both kinds of change.
  EXPECT_GT(skipped, 20u);
  EXPECT_GT(repeated, 20u);
}

}  // namespace
}  // namespace kovra
