// The list routes' query readers: "limit" with its fallback and maximum, and the "before" cursor.
#include "core/query.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(ReadLimit, FallsBackFloorsAndClamps) {
  struct Case {
    std::optional<std::string> text;  // none: no parameter
    std::int64_t size;
  };
  // The notes list: 200 by default, at most 500.
  const Case cases[] = {
      {std::nullopt, 200},
      {"", 200},
      {"abc", 200},
      {"NaN", 200},
      {"inf", 200},
      {"-Infinity", 200},
      {"0", 1},
      {"-3", 1},
      {"-1e300", 1},
      {"0.5", 1},
      {" 7 ", 7},
      {"\xC2\xA0"
       "7\t",
       7},
      {"2.9", 2},
      {"1e9", 500},
      {"501", 500},
      {"1e30", 500},
      {"0x10", 200},
      {"+5", 5},
      {"5.", 5},
      {".9e1", 9},
      {"7 7", 200},
      {"7px", 200},
  };
  for (const auto& c : cases) {
    const std::string* text = c.text ? &*c.text : nullptr;
    EXPECT_EQ(read_limit(text, 200, 500), c.size) << (c.text ? "'" + *c.text + "'" : "absent");
  }
  // A fallback equal to the maximum, as the channel message list reads it.
  const std::string big = "1000";
  EXPECT_EQ(read_limit(&big, 100, 100), 100);
  EXPECT_EQ(read_limit(nullptr, 100, 100), 100);
}

TEST(ReadBeforeCursor, ReadsRfc3339DateTimesAsUtc) {
  struct Case {
    const char* text;
    const char* cursor;  // nullptr: no bound
  };
  const Case cases[] = {
      {"2025-01-02T05:00:00+02:00", "2025-01-02 03:00:00.000000"},
      {"2025-01-02T03:00:00Z", "2025-01-02 03:00:00.000000"},
      {"2025-01-02t03:00:00z", "2025-01-02 03:00:00.000000"},
      {"2025-01-02 03:00:00Z", "2025-01-02 03:00:00.000000"},
      {"2025-01-02T03:00:00.5Z", "2025-01-02 03:00:00.500000"},
      {"2025-01-02T03:00:00.123456789-00:30", "2025-01-02 03:30:00.123457"},
      {"2024-02-29T23:59:59.999Z", "2024-02-29 23:59:59.999000"},
      {"2025-01-02", nullptr},                // a plain date
      {"2025-01-02T03:00:00", nullptr},       // no offset
      {"2025-01-02T03:00Z", nullptr},         // no seconds
      {"2025-01-02T03:00:00.Z", nullptr},     // an empty fraction
      {"2025-01-02T03:00:00+0200", nullptr},  // an offset without its colon
      {" 2025-01-02T03:00:00Z", nullptr},     // not trimmed
      {"2025-01-02T03:00:00Z ", nullptr},
      {"2025-02-29T03:00:00Z", nullptr},  // no such day
      {"2025-01-02T24:00:00Z", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    const std::optional<std::string> cursor = read_before_cursor(&text);
    if (c.cursor) {
      EXPECT_EQ(cursor, std::optional<std::string>(c.cursor)) << c.text;
    } else {
      EXPECT_EQ(cursor, std::nullopt) << c.text;
    }
  }
  EXPECT_EQ(read_before_cursor(nullptr), std::nullopt);
}

}  // namespace
}  // namespace kovra
