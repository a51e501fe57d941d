/*
 * Checks how the first update status is parsed from an environment variable and how a fixed update
 * source keeps its status. Each table value is set for one loop pass, and the whole resulting
 * struct is compared, so a stray change in any field shows.
 */
#include "ops/update.h"

#include "test_util.h"

#include <gtest/gtest.h>

namespace {

using kovra::ops::UpdateStatus;

UpdateStatus status(const char* state, std::uint32_t percent, const char* new_version, const char* message) {
  return UpdateStatus{state, "1.0.9", new_version, message, percent};
}

TEST(UpdateStatus, FakeValuesPresetTheFirstStatus) {
  struct Case {
    const char* value;
    UpdateStatus expected;
  };
  // The first three colons split the fields and the message keeps the rest: ready:100:1.1.0:x:y
  // ends in x:y. A percent that is no number, is negative or exceeds 32 bits becomes 0, while +7
  // is 7.
  const Case cases[] = {
      {"ready", status("ready", 0, "", "")},
      {"downloading:45:1.1.0", status("downloading", 45, "1.1.0", "")},
      {"ready:100:1.1.0:x:y", status("ready", 100, "1.1.0", "x:y")},
      {"x:abc:2.0", status("x", 0, "2.0", "")},
      {":+7", status("", 7, "", "")},
      {":-7", status("", 0, "", "")},
      {":+", status("", 0, "", "")},
      {"a:1:b:c:d", status("a", 1, "b", "c:d")},
      {"s:4294967295", status("s", 4294967295u, "", "")},
      {"s:4294967296", status("s", 0, "", "")},
      {"s: 5", status("s", 0, "", "")},
      {"", status("", 0, "", "")},
      {":::", status("", 0, "", "")},
  };
  for (const auto& c : cases) {
    ops_test::ScopedEnv env("KOVRA_CONSOLE_FAKE_UPDATE", c.value);
    EXPECT_EQ(kovra::ops::initial_update_status("1.0.9"), c.expected) << c.value;
  }
  ops_test::ScopedEnv unset("KOVRA_CONSOLE_FAKE_UPDATE", std::nullopt);
  EXPECT_EQ(kovra::ops::initial_update_status("1.0.9"), status("idle", 0, "", ""));
  // The byte 0xff never occurs in UTF-8; such a value counts as unset.
  ops_test::ScopedEnv invalid("KOVRA_CONSOLE_FAKE_UPDATE", "ready\xff");
  EXPECT_EQ(kovra::ops::initial_update_status("1.0.9"), status("idle", 0, "", ""));
}

TEST(UpdateStatus, TheFixedSourceChangesOnlyWhenReplaced) {
  kovra::ops::FixedUpdateSource source(kovra::ops::default_update_status("1.0.9"));
  source.check();
  source.install();
  EXPECT_EQ(source.status(), status("idle", 0, "", ""));
  kovra::ops::set_update_status(source, status("ready", 100, "2.0.0", ""));
  EXPECT_EQ(source.status(), status("ready", 100, "2.0.0", ""));
}

}  // namespace
