/*
 * Checks that escaped() makes control bytes visible, doubles backslashes and leaves UTF-8 letters
 * alone.
 */
#include "log/log.h"

#include <gtest/gtest.h>

namespace {

TEST(LogEscaped, ControlCharactersCannotBreakALine) {
  EXPECT_EQ(platform::log::escaped("http://a\n2026 ERROR sahte\r\x7f\\x"),
            "http://a\\x0a2026 ERROR sahte\\x0d\\x7f\\\\x");
  EXPECT_EQ(platform::log::escaped("düz metin"), "düz metin");
}

}  // namespace
