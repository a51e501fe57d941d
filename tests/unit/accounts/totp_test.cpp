/*
 * Checks the making and accepting of time-based one-time codes, the guard against using a code
 * twice and the growing wait after wrong codes. Most tests turn a time in milliseconds into a
 * step, make the digits for that step and hand them to the verifying or accepting call with a
 * chosen time. Published vectors and the external oathtool program give expected digits that do
 * not come from the tested code. The replay guard and the failure streaks live in state shared by
 * the process, so tests that touch them begin with a reset.
 */
#include "accounts/totp.h"

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// The RFC 4226 / RFC 6238 SHA-1 key "12345678901234567890" in Base32.
constexpr const char* RFC_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Passes counters 0 to 9 straight in, so the digits are checked apart from the conversion of time
// to steps.
TEST(Totp, Rfc4226HotpVectors) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(totp_digits(RFC_SECRET, counter), expected[counter]) << "counter " << counter;
  }
}

// The published codes have eight digits, and the six-digit code is their tail, because both are
// the same number cut to a power of ten. Second 59 lies in step 1, so 94287082 becomes 287082, the
// same value as counter 1 in the test above.
TEST(Totp, Rfc6238Sha1VectorsTruncatedToSixDigits) {
  struct Case {
    std::int64_t unix_seconds;
    const char* eight_digits;
  };
  const Case cases[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
                        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const auto& c : cases) {
    const std::string six = std::string(c.eight_digits).substr(2);
    // The table is in seconds but the functions take milliseconds, hence the factor of 1000.
    EXPECT_EQ(totp_digits(RFC_SECRET, totp_step_of(c.unix_seconds * 1000)), six) << c.unix_seconds;
    EXPECT_TRUE(verify_totp_code_at(RFC_SECRET, six, c.unix_seconds * 1000)) << c.unix_seconds;
  }
}

// Returns an empty text when the pipe cannot be opened or the program prints nothing. Its error
// output is discarded, so a missing program looks the same to the caller.
std::string run_oathtool(const std::string& secret, std::int64_t unix_seconds) {
  const std::string cmd = "oathtool --totp -b " + secret + " -N @" + std::to_string(unix_seconds) + " 2>/dev/null";
  // The deleter closes the pipe on each way out and is not run for a null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::array<char, 64> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Totp, AgreesWithOathtoolOnFreshSecrets) {
  // Tries the program once on a known secret first. If it is missing, the test fails here with a
  // clear message instead of with a mismatch for each secret.
  ASSERT_FALSE(run_oathtool(RFC_SECRET, 59).empty()) << "oathtool is not installed";
  for (int i = 0; i < 5; ++i) {
    const std::string secret = new_totp_secret();
    // The times cover step zero, the last second of step 1, a moment that moves with i, and one
    // beyond the range of signed 32-bit seconds. The LL suffixes give the list a single element
    // type, which the braces need.
    for (std::int64_t t : {0LL, 59LL, 1700000000LL + i * 977, 4102444800LL}) {
      EXPECT_EQ(totp_digits(secret, totp_step_of(t * 1000)), run_oathtool(secret, t)) << secret << " at " << t;
    }
  }
}

// Lower case, spaces, hyphens and trailing "=" signs make no difference to the key, so a secret
// may be typed in groups of four as people tend to copy it.
TEST(Totp, SecretSpellingsGiveTheSameKey) {
  const std::string plain = totp_key_bytes(RFC_SECRET);
  // An ASSERT, because the spellings below are compared with this value and would prove nothing if
  // it were wrong.
  ASSERT_EQ(plain, "12345678901234567890");
  for (const char* spelling : {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
                               "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====", "gezd-gnbv-gy3t-qojq-gezd-gnbv-gy3t-qojq"}) {
    EXPECT_EQ(totp_key_bytes(spelling), plain) << spelling;
  }
  // Dotless ı upper-cases to I, a Base32 letter.
  EXPECT_EQ(totp_key_bytes("\xC4\xB1"), totp_key_bytes("I"));
}

TEST(Totp, WindowIsOneStepEitherSide) {
  // Second 1700000015 is five seconds into step 56666667, which began at 1700000010.
  const std::int64_t now = 1700000015000;  // inside a step
  const std::uint64_t step = totp_step_of(now);
  struct Case {
    std::int64_t offset;
    bool accepted;
  };
  for (auto [offset, accepted] : {Case{-2, false}, Case{-1, true}, Case{0, true}, Case{1, true}, Case{2, false}}) {
    // A negative offset wraps when cast to unsigned, and the addition wraps back, so -1 does give
    // step - 1.
    const std::string code = totp_digits(RFC_SECRET, step + static_cast<std::uint64_t>(offset));
    // A collision with a code of the window would make the refusal cases meaningless.
    if (!accepted && code == totp_digits(RFC_SECRET, step)) continue;
    EXPECT_EQ(verify_totp_code_at(RFC_SECRET, code, now), accepted) << "offset " << offset;
  }
}

// Spaces and hyphens are dropped before the comparison, but exactly six digits must remain: five,
// seven or none are refused even when the first ones are right.
TEST(Totp, OnlyTheDigitsOfTheTypedCodeCount) {
  const std::int64_t now = 1700000015000;
  const std::string code = totp_digits(RFC_SECRET, totp_step_of(now));
  const std::string spaced = " " + code.substr(0, 3) + " " + code.substr(3) + " ";
  const std::string dashed = code.substr(0, 3) + "-" + code.substr(3);
  EXPECT_TRUE(verify_totp_code_at(RFC_SECRET, spaced, now));
  EXPECT_TRUE(verify_totp_code_at(RFC_SECRET, dashed, now));
  EXPECT_FALSE(verify_totp_code_at(RFC_SECRET, code.substr(0, 5), now));
  EXPECT_FALSE(verify_totp_code_at(RFC_SECRET, code + "0", now));
  EXPECT_FALSE(verify_totp_code_at(RFC_SECRET, "", now));
}

TEST(Totp, LeadingZerosAreKept) {
  // Counter 1234567890 / 30 of the RFC key gives 005924.
  EXPECT_EQ(totp_digits(RFC_SECRET, totp_step_of(1234567890LL * 1000)), "005924");
  // The number is equal but the text is too short, so codes must be kept and compared as text,
  // never as integers.
  EXPECT_FALSE(verify_totp_code_at(RFC_SECRET, "5924", 1234567890LL * 1000));
}

// For each user the guard holds on to the newest accepted step, and a code must belong to a later
// one. After step, step - 1 is refused although it lies inside the window, and step + 1 is
// accepted. Thirty seconds later that same step has become the current one and is still refused.
TEST(TotpReplay, AnAcceptedStepIsNeverAcceptedAgain) {
  // Needed because the tests here share the user "u1", the secret and the time; an entry left by
  // another test would refuse the first code.
  reset_totp_replay_guard();
  const std::int64_t now = 1700000015000;
  const std::uint64_t step = totp_step_of(now);
  const std::string current = totp_digits(RFC_SECRET, step);
  const std::string previous = totp_digits(RFC_SECRET, step - 1);
  const std::string next = totp_digits(RFC_SECRET, step + 1);

  EXPECT_TRUE(accept_totp_code_at("u1", RFC_SECRET, current, now));
  EXPECT_FALSE(accept_totp_code_at("u1", RFC_SECRET, current, now)) << "the same code twice";
  EXPECT_FALSE(accept_totp_code_at("u1", RFC_SECRET, previous, now)) << "an older step after a newer one";
  EXPECT_TRUE(accept_totp_code_at("u2", RFC_SECRET, current, now)) << "other users are not affected";
  EXPECT_TRUE(accept_totp_code_at("u1", RFC_SECRET, next, now)) << "the next step is newer";
  EXPECT_FALSE(accept_totp_code_at("u1", RFC_SECRET, next, now + 30000)) << "still the same step later on";
  EXPECT_FALSE(accept_totp_code_at("u1", RFC_SECRET, "000000", now));
}

// The remembered step belongs to the secret as well as to the user. After a change of secret a
// code of the same step is accepted once, and from then on the rule applies to the new secret.
TEST(TotpReplay, ANewSecretStartsClean) {
  reset_totp_replay_guard();
  const std::int64_t now = 1700000015000;
  const std::uint64_t step = totp_step_of(now);
  const std::string other = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  ASSERT_TRUE(accept_totp_code_at("u1", RFC_SECRET, totp_digits(RFC_SECRET, step), now));
  EXPECT_TRUE(accept_totp_code_at("u1", other, totp_digits(other, step), now));
  EXPECT_FALSE(accept_totp_code_at("u1", other, totp_digits(other, step), now));
}

// Fills the guard with 600 users, moves on ten minutes, which is 20 steps, and adds 601 more. Old
// entries may go by then, but "fresh" has to survive: if its entry were dropped, its code would be
// accepted a second time at the end.
TEST(TotpReplay, ManyUsersAreSweptWithoutLosingRecentOnes) {
  reset_totp_replay_guard();
  const std::int64_t old_time = 1700000015000;
  for (int i = 0; i < 600; ++i) {
    // Each user name is new, so the same code can be accepted 600 times over.
    ASSERT_TRUE(accept_totp_code_at("old" + std::to_string(i), RFC_SECRET,
                                    totp_digits(RFC_SECRET, totp_step_of(old_time)), old_time));
  }
  const std::int64_t now = old_time + 10 * 60 * 1000;
  const std::string code = totp_digits(RFC_SECRET, totp_step_of(now));
  ASSERT_TRUE(accept_totp_code_at("fresh", RFC_SECRET, code, now));
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(accept_totp_code_at("new" + std::to_string(i), RFC_SECRET, code, now));
  }
  EXPECT_FALSE(accept_totp_code_at("fresh", RFC_SECRET, code, now));
}

// A secret of 32 Base32 characters holds 32 times 5, or 160 bits, which is 20 bytes with nothing
// left over and so no padding.
TEST(Totp, SecretAndLink) {
  const std::string a = new_totp_secret();
  const std::string b = new_totp_secret();
  EXPECT_NE(a, b);
  for (const auto& s : {a, b}) {
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << s;
    EXPECT_EQ(totp_key_bytes(s).size(), 20u);
  }
  EXPECT_EQ(base32_encode("12345678901234567890"), RFC_SECRET);
  // The "@" of the address is escaped, while the colon between issuer and account stays as it is.
  EXPECT_EQ(otpauth_link("ali.veli@example.com", "ABC"),
            "otpauth://totp/Kovra:ali.veli%40example.com?secret=ABC&issuer=Kovra&algorithm=SHA1&digits=6&period=30");
}

// Letters, digits and the marks of the second row pass through unchanged. Other characters are
// escaped byte by byte in upper-case hex, so one letter of two UTF-8 bytes becomes two escapes.
TEST(Totp, EncodeUriComponent) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"", ""},
                        {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
                        {"a b+c/d", "a%20b%2Bc%2Fd"},
                        {"@:", "%40%3A"},
                        {"\xC5\x9F", "%C5%9F"},
                        {"\n", "%0A"}};
  for (const auto& c : cases) EXPECT_EQ(encode_uri_component(c.in), c.out) << c.in;
}

constexpr TwoFactorCount SIGN_IN = TwoFactorCount::sign_in;

// Noting a failure returns the wait it causes in milliseconds, 0 while failures are still free.
// The fifth gives 30000, and further ones give 60000 and 120000, each noted at the moment the wait
// before it ends: t + 30000, then t + 90000, which leads to t + 210000.
TEST(TwoFactorStreak, WrongCodesInARowStartADoublingWaitThatARightCodeClears) {
  reset_two_factor_streaks();
  const std::int64_t t = 1700000000000;
  for (int i = 1; i < TWO_FACTOR_FREE_FAILURES; ++i) {
    EXPECT_EQ(note_two_factor_failure_at(SIGN_IN, "u1", t, 30000), 0) << "failure " << i;
  }
  EXPECT_EQ(two_factor_wait_at(SIGN_IN, "u1", t), 0);
  EXPECT_EQ(note_two_factor_failure_at(SIGN_IN, "u1", t, 30000), 30000) << "the fifth in a row";
  // What comes back is the time left, not the full wait: 30000 less the 10000 already passed.
  EXPECT_EQ(two_factor_wait_at(SIGN_IN, "u1", t + 10000), 20000);
  EXPECT_EQ(two_factor_wait_at(SIGN_IN, "u2", t), 0) << "other users are not affected";
  EXPECT_EQ(two_factor_wait_at(SIGN_IN, "u1", t + 30000), 0) << "the wait ends";
  EXPECT_EQ(note_two_factor_failure_at(SIGN_IN, "u1", t + 30000, 30000), 60000)
      << "a wrong code after the wait doubles it";
  EXPECT_EQ(note_two_factor_failure_at(SIGN_IN, "u1", t + 90000, 30000), 120000);
  std::int64_t at = t + 210000;
  std::int64_t wait = 0;
  // Each round fails again just as its wait runs out, so the doubling goes on until the ceiling
  // holds it.
  for (int i = 0; i < 40; ++i) {
    wait = note_two_factor_failure_at(SIGN_IN, "u1", at, 30000);
    at += wait;
  }
  EXPECT_EQ(wait, TWO_FACTOR_MAX_WAIT_MS) << "the wait has a ceiling";

  note_two_factor_success(SIGN_IN, "u1");
  EXPECT_EQ(two_factor_wait_at(SIGN_IN, "u1", at), 0);
  // A zero here shows that the count was cleared too; had only the wait been removed, this failure
  // would bring a long wait at once.
  EXPECT_EQ(note_two_factor_failure_at(SIGN_IN, "u1", at, 30000), 0) << "a right code starts the count afresh";
}

// Four failures are on record when the next comes 61 minutes later. If they still counted, it
// would be the fifth and return 30000; the 0 shows it is counted as the first, and the one a
// minute after it as the second.
TEST(TwoFactorStreak, AnHourWithoutAWrongCodeForgetsTheStreak) {
  reset_two_factor_streaks();
  const std::int64_t t = 1700000000000;
  for (int i = 1; i < TWO_FACTOR_FREE_FAILURES; ++i) note_two_factor_failure_at(SIGN_IN, "u1", t, 30000);
  EXPECT_EQ(note_two_factor_failure_at(SIGN_IN, "u1", t + 61 * 60 * 1000, 30000), 0);
  EXPECT_EQ(note_two_factor_failure_at(SIGN_IN, "u1", t + 62 * 60 * 1000, 30000), 0) << "counted from one again";
}

// Streaks are kept per purpose and per user. Four failures at the switch-off do not push the first
// sign-in failure to a fifth, and a right code at the sign-in clears the sign-in's streak alone.
TEST(TwoFactorStreak, TheSwitchOffKeepsACountOfItsOwn) {
  reset_two_factor_streaks();
  const std::int64_t t = 1700000000000;
  const TwoFactorCount OFF = TwoFactorCount::switch_off;
  for (int i = 1; i < TWO_FACTOR_FREE_FAILURES; ++i) note_two_factor_failure_at(OFF, "u1", t, 30000);
  EXPECT_EQ(note_two_factor_failure_at(SIGN_IN, "u1", t, 30000), 0)
      << "one at the sign-in after four at the switch-off";
  EXPECT_EQ(note_two_factor_failure_at(OFF, "u1", t, 30000), 30000) << "the switch-off's fifth";
  EXPECT_EQ(two_factor_wait_at(OFF, "u1", t), 30000);
  EXPECT_EQ(two_factor_wait_at(SIGN_IN, "u1", t), 0) << "the sign-in does not wait";
  note_two_factor_success(SIGN_IN, "u1");
  EXPECT_EQ(two_factor_wait_at(OFF, "u1", t), 30000) << "a right sign-in code leaves the switch-off's wait";
}

}  // namespace
}  // namespace kovra
