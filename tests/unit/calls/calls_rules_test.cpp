// The pure rules of calls: the rounded duration of an answered call, the ring preference of a
// user, and the generated name of a voice channel's chat group.
#include "calls/calls.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// 1499 ms gives 1 and 1500 ms gives 2; 2500 ms gives 3, so halves go up and not to the even
// number. 200 ms would round to 0 and is raised to 1, and so is an end that lies before the
// answer, as with -5000.
TEST(CallDuration, RoundsHalfUpAndIsAtLeastOneSecond) {
  struct Case {
    std::int64_t elapsed_ms;
    std::int64_t seconds;
  };
  const Case cases[] = {{0, 1},    {200, 1},    {400, 1},    {1499, 1},   {1500, 2},  {2400, 2},
                        {2500, 3}, {61400, 61}, {61490, 61}, {61500, 62}, {-5000, 1}, {3600000, 3600}};
  const std::int64_t answered = 1'760'000'000'000;
  for (const auto& c : cases)
    EXPECT_EQ(call_duration_seconds(answered, answered + c.elapsed_ms), c.seconds) << c.elapsed_ms;
}

// Without a connection the preference does not matter: even "ONLINE" is rejected. With one, a
// missing preference or "INVISIBLE" rejects and "BUSY" is silent, while other texts ring. The
// match is case-sensitive, so "busy" rings like an empty text does.
TEST(RingPreference, FollowsSocketsAndTheStoredPreference) {
  struct Case {
    bool connected;
    std::optional<std::string> preference;
    const char* expected;
  };
  const Case cases[] = {
      {false, "ONLINE", "reject"},   {false, "BUSY", "reject"}, {true, std::nullopt, "reject"},
      {true, "INVISIBLE", "reject"}, {true, "BUSY", "silent"},  {true, "ONLINE", "ring"},
      {true, "AWAY", "ring"},        {true, "busy", "ring"},    {true, "", "ring"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ring_preference_for(c.connected, c.preference), c.expected)
        << c.connected << " " << c.preference.value_or("(none)");
}

TEST(ChannelCallGroupName, SortsTurkishTrimsAndCounts) {
  using Names = std::vector<std::string>;
  struct Case {
    Names names;
    const char* expected;
  };
  // Names are trimmed, blanks and exact repeats dropped, the rest sorted, and at most four shown
  // with the remainder as a count: five names end in "+1". É is no Turkish letter and sorts after
  // Z. The last row reaches the limit of 60 units: 22 + 2 + 22 + 2 leaves 12 for "Bir çok uzun".
  const Case cases[] = {
      {{" Zeynep", "ayşe", "Ayşe", "İpek", "Irmak"}, "ayşe, Ayşe, Irmak, İpek +1"},
      {{"", " ", "", "", "", ""}, "Yeni grup"},
      {{}, "Yeni grup"},
      {{"Can", "Can", " Can "}, "Can"},
      {{"Deniz", "Can", "Ece", "Ayşe", "Fatma", "Gül", "Hale"}, "Ayşe, Can, Deniz, Ece +3"},
      {{"Çiğdem", "Cem", "Dilek"}, "Cem, Çiğdem, Dilek"},
      {{"Élif", "Ece", "Zafer"}, "Ece, Zafer, Élif"},
      {{"Bir çok uzun isim aaaa", "Bir çok uzun isim bbbb", "Bir çok uzun isim cccc"},
       "Bir çok uzun isim aaaa, Bir çok uzun isim bbbb, Bir çok uzun"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_call_group_name(c.names), c.expected);
}

TEST(ChannelCallGroupName, CutsAtSixtyUnitsWithoutSplittingACharacter) {
  // 59 units of ASCII, then a character outside the BMP (two units) that no longer fits.
  const std::string name = std::string(59, 'a') + "\xF0\x9F\x98\x80";
  // The name has 59 + 2 = 61 units. A cut at exactly 60 would leave half a surrogate pair, which
  // has no valid UTF-8 form, so the whole character goes.
  EXPECT_EQ(channel_call_group_name({name}), std::string(59, 'a'));
}

}  // namespace
}  // namespace kovra
