#include "community/community_rules.h"
#include "core/clock.h"
#include "core/error.h"
#include "projects/activity.h"
#include "projects/project_rules.h"

#include <string>

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(FormatIsoMillis, FormatsUtcWithMilliseconds) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1767344703007, "2026-01-02T09:05:03.007Z"},
      {1951977600000, "2031-11-09T08:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso_millis(c.millis), c.text) << c.millis;
}

TEST(PurgeAtFromNow, AddsThirtyDaysAcrossMonthEndsAndLeapDays) {
  // 2026-01-31T23:59:59.999Z and 2028-02-01T00:00:00.000Z (2028 is a leap year).
  EXPECT_EQ(format_iso_millis(purge_at_from_now(1769903999999)), "2026-03-02T23:59:59.999Z");
  EXPECT_EQ(format_iso_millis(purge_at_from_now(1832976000000)), "2028-03-02T00:00:00.000Z");
}

TEST(ActivityPageSize, FollowsNumberOfTheLimitText) {
  struct Case {
    const char* limit;  // nullptr: no parameter
    std::int64_t size;
  };
  const Case cases[] = {
      {nullptr, 60}, {"0", 60},    {"", 60},      {"abc", 60},       {"-5", 1},
      {"0.5", 1},    {"2.9", 2},   {"1000", 200}, {"Infinity", 200}, {"-Infinity", 1},
      {" 15 ", 15},  {"0x20", 32}, {"-0", 60},    {"200", 200},      {"1e2", 100},
  };
  for (const auto& c : cases) {
    std::string text = c.limit ? c.limit : "";
    EXPECT_EQ(activity_page_size(c.limit ? &text : nullptr), c.size) << (c.limit ? c.limit : "(none)");
  }
}

TEST(NormalizeInviteCode, TrimsUpperCasesAndDropsWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {" kovra-1a2b 3c4d ", "KOVRA-1A2B3C4D"},
      {"\tkovra-1a2b\xC2\xA0"
       "3c4d\n",
       "KOVRA-1A2B3C4D"},  // tab, no-break space, line feed
      {"kovra\xE2\x80\x93"
       "1a2b3c4d",
       "KOVRA\xE2\x80\x93"
       "1A2B3C4D"},  // an en dash stays
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},          // ß -> SS
      {"\xC4\xB1i", "II"},  // ı and i -> I
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_invite_code(c.in), c.out) << c.in;
}

TEST(CheckInviteUsable, FirstFailedCheckWins) {
  struct Case {
    bool revoked;
    std::optional<std::int64_t> expires_in;  // relative to now, milliseconds
    std::optional<std::int32_t> max_uses;
    std::int32_t use_count;
    const char* code;  // nullptr: usable
  };
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, 0, nullptr},
      {true, -1000, 1, 1, "INVITE_REVOKED"},
      {false, -1, 1, 1, "INVITE_EXPIRED"},
      {false, 60000, std::nullopt, 5, nullptr},
      {false, std::nullopt, 3, 2, nullptr},
      {false, std::nullopt, 3, 3, "INVITE_FULL"},
      {false, std::nullopt, 0, 0, "INVITE_FULL"},
  };
  for (const auto& c : cases) {
    std::optional<std::int64_t> expires;
    if (c.expires_in) expires = now_millis() + *c.expires_in;
    try {
      check_invite_usable(c.revoked, expires, c.max_uses, c.use_count);
      EXPECT_EQ(c.code, nullptr);
    } catch (const ApiError& e) {
      ASSERT_NE(c.code, nullptr) << e.body.dump();
      EXPECT_EQ(e.status, 400u);
      EXPECT_EQ(e.body.at("code"), c.code);
    }
  }
}

}  // namespace
}  // namespace kovra
