// Time-based one-time codes (RFC 6238), the secret and otpauth link of authenticator apps, and the
// guard against replayed codes.
#include "accounts/totp.h"

#include "accounts/per_user.h"
#include "core/clock.h"
#include "core/unicode_case.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kovra {

namespace {

// A character's position here is its 5-bit value, and base32_value computes the reverse: 'A' is 0,
// 'Z' 25, '2' 26 and '7' 31. Changing one without the other breaks the round trip of secrets.
constexpr std::string_view BASE32_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view ISSUER = "Kovra";

// Lower-case letters also give -1, so the caller has to upper-case the text first.
int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return 26 + (c - '2');
  return -1;
}

// "123 456" becomes "123456". Only ASCII '0' to '9' count, whatever the locale.
std::string keep_digits(std::string_view code) {
  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

}  // namespace

// Collects 5 bits per character and emits a byte whenever 8 are ready. "MY" is 12 and 24: the
// buffer holds 12 * 32 + 24 = 408 in 10 bits, 408 >> 2 gives 102 ('f'), and the last 2 bits are
// dropped.
std::string totp_key_bytes(std::string_view secret) {
  const std::string upper = unicode_upper(secret);
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : upper) {
    int v = base32_value(c);
    if (v < 0) continue;
    // Bits already emitted are left to shift out at the top. At most 7 + 5 = 12 bits are still
    // needed at once, so 32 bits suffice.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string totp_digits(std::string_view secret, std::uint64_t counter) {
  const std::string key = totp_key_bytes(secret);
  // The counter is hashed as eight bytes, most significant first: counter 1 becomes seven zero
  // bytes and a 1.
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i) {
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // A key of length zero gets the address of a real byte, so HMAC is not handed a null pointer.
  static const unsigned char empty_key = 0;
  const unsigned char* key_ptr = key.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(key.data());
  if (!HMAC(EVP_sha1(), key_ptr, static_cast<int>(key.size()), message.data(), message.size(), digest, &digest_len) ||
      digest_len != 20) {
    // HMAC-SHA1 over eight bytes cannot fail short of a broken crypto library; no code matches.
    return std::string();
  }
  // The low four bits of the last digest byte choose where to read. The offset is 0 to 15, so
  // offset + 3 is at most 18 and stays inside the 20 bytes.
  const unsigned offset = digest[19] & 0x0F;
  // The 0x7F mask clears the top bit, which leaves a 31-bit number.
  const std::uint32_t number = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(digest[offset + 2]) << 8) |
                               static_cast<std::uint32_t>(digest[offset + 3]);
  // 1284755224 gives "755224", while 5000042 leaves "42" and is padded to "000042". The remainder
  // has at most six digits, so the subtraction below cannot go under zero.
  std::string text = std::to_string(number % 1000000);
  return std::string(6 - text.size(), '0') + text;
}

bool totp_code(std::string_view secret, std::uint64_t step, int offset, std::string_view expected) {
  // The offset is sign-extended before it becomes unsigned, so -1 turns into 2^64 - 1 and the
  // addition wraps to step - 1.
  const std::uint64_t counter = step + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
  const std::string digits = totp_digits(secret, counter);
  // The sizes must agree before CRYPTO_memcmp, which reads that many bytes from both sides in a
  // time independent of their content. The empty check keeps a failed HMAC from matching an empty
  // `expected`.
  return digits.size() == expected.size() && !digits.empty() &&
         CRYPTO_memcmp(digits.data(), expected.data(), digits.size()) == 0;
}

// 59999 gives step 1 and 60000 gives step 2. Times before 1970 are clamped to 0, since the cast
// would turn them into huge steps.
std::uint64_t totp_step_of(std::int64_t unix_millis) {
  if (unix_millis < 0) return 0;
  return static_cast<std::uint64_t>(unix_millis) / 30000;
}

std::optional<std::uint64_t> match_totp_step(std::string_view secret, std::string_view code, std::int64_t unix_millis) {
  const std::string digits = keep_digits(code);
  if (digits.size() != 6) return std::nullopt;
  const std::uint64_t step = totp_step_of(unix_millis);
  // At 60000 ms the steps tried are 1, 2 and 3, which tolerates a phone clock that is a little
  // off. The oldest match wins.
  for (int offset : {-1, 0, 1}) {
    if (totp_code(secret, step, offset, digits)) {
      return step + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
    }
  }
  return std::nullopt;
}

bool verify_totp_code_at(std::string_view secret, std::string_view code, std::int64_t unix_millis) {
  return match_totp_step(secret, code, unix_millis).has_value();
}

bool verify_totp_code(std::string_view secret, std::string_view code) {
  return verify_totp_code_at(secret, code, now_millis());
}

// ---------------------------------------------------------------------------------------------
// Replay guard. Each user keeps the last accepted step together with a digest of the secret it
// was accepted for, so a new secret starts with a clean slate. An entry whose step lies two or
// more steps behind the present can no longer refuse anything and is swept away.

namespace {

struct ReplayEntry {
  std::uint64_t last_step = 0;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> secret_digest{};
};

using ReplayGuard = PerUser<ReplayEntry>;

// One guard serves the whole process, built on first use. Callers must hold its `mu` while they
// touch the entries.
ReplayGuard& replay_guard() {
  static ReplayGuard guard;
  return guard;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> secret_digest(std::string_view secret) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out.data());
  return out;
}

}  // namespace

bool accept_totp_code_at(const std::string& user_id, std::string_view secret, std::string_view code,
                         std::int64_t unix_millis) {
  const std::string digits = keep_digits(code);
  if (digits.size() != 6) return false;
  const std::uint64_t step = totp_step_of(unix_millis);
  const auto digest = secret_digest(secret);

  // The HMACs are computed before the lock is taken; the lock only guards the decision.
  std::optional<std::uint64_t> candidates[3];
  int n = 0;
  // Every matching step is kept, oldest first, because two neighbouring steps can share the same
  // six digits. If the older one is already used, the newer one can still be accepted.
  for (int offset : {-1, 0, 1}) {
    if (totp_code(secret, step, offset, digits)) {
      candidates[n++] = step + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
    }
  }
  if (n == 0) return false;

  ReplayGuard& guard = replay_guard();
  std::lock_guard lock(guard.mu);
  // At step 100 an entry with last step 98 may go, because the oldest candidate is 99 and would
  // pass anyway. Sweeping comes before the lookup, so `it` cannot point to a swept entry.
  guard.sweep_when_due([&](const ReplayEntry& e) { return e.last_step + 2 <= step; });
  auto it = guard.entries.find(user_id);
  // False for a user without an entry and for one whose secret has changed. In both cases the
  // first candidate is accepted without comparing steps.
  const bool known = it != guard.entries.end() && it->second.secret_digest == digest;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t matched = *candidates[i];
    // With last step 100, a repeated code of step 100 or 99 is passed over and one of step 101 is
    // accepted. `it` is read only when `known` holds, since it may be the end iterator.
    if (known && matched <= it->second.last_step) continue;
    // Creates the entry of a new user or overwrites the one of an old secret. The insertion may
    // invalidate `it`, which is not used again before the return.
    ReplayEntry& entry = guard.entries[user_id];
    entry.last_step = matched;
    entry.secret_digest = digest;
    return true;
  }
  return false;
}

bool accept_totp_code(const std::string& user_id, std::string_view secret, std::string_view code) {
  return accept_totp_code_at(user_id, secret, code, now_millis());
}

void reset_totp_replay_guard() {
  ReplayGuard& guard = replay_guard();
  std::lock_guard lock(guard.mu);
  guard.clear();
}

// ---------------------------------------------------------------------------------------------
// Streaks of wrong codes

namespace {

constexpr std::int64_t STREAK_MEMORY_MS = 60 * 60 * 1000;

struct Streak {
  int failures = 0;
  std::int64_t last_failure = 0;  // Unix milliseconds
  std::int64_t wait_until = 0;    // Unix milliseconds
};

// A streak that no longer counts: its last wrong code is an hour old and its wait is over.
bool forgotten(const Streak& streak, std::int64_t now) {
  // Both conditions are needed, because a first wait longer than an hour can outlast the memory of
  // the streak.
  return now - streak.last_failure >= STREAK_MEMORY_MS && now >= streak.wait_until;
}

using Streaks = PerUser<Streak>;

// Each count has its own map and its own lock, so the same user id can have an independent streak
// in both.
Streaks& streaks(TwoFactorCount count) {
  static Streaks sign_in;
  static Streaks switch_off;
  return count == TwoFactorCount::switch_off ? switch_off : sign_in;
}

}  // namespace

// Looks up without inserting, so asking about a user leaves no entry behind. A wait that has
// passed would be negative and is reported as 0.
std::int64_t two_factor_wait_at(TwoFactorCount count, const std::string& user_id, std::int64_t unix_millis) {
  Streaks& all = streaks(count);
  std::lock_guard lock(all.mu);
  auto it = all.entries.find(user_id);
  if (it == all.entries.end()) return 0;
  return std::max<std::int64_t>(0, it->second.wait_until - unix_millis);
}

std::int64_t note_two_factor_failure_at(TwoFactorCount count, const std::string& user_id, std::int64_t unix_millis,
                                        std::int64_t first_wait_ms) {
  Streaks& all = streaks(count);
  std::lock_guard lock(all.mu);
  all.sweep_when_due([&](const Streak& s) { return forgotten(s, unix_millis); });
  Streak& streak = all.entries[user_id];
  // An old streak restarts here even if the sweep has not removed it. The failures test skips
  // entries that were just created.
  if (streak.failures > 0 && forgotten(streak, unix_millis)) streak = Streak{};
  streak.last_failure = unix_millis;
  // The count stops at 37, which keeps the integer and the loop below bounded. Even a first wait
  // of 1 ms reaches the maximum after 20 doublings, so the cap shortens no wait.
  if (streak.failures < TWO_FACTOR_FREE_FAILURES + 32) ++streak.failures;
  if (streak.failures < TWO_FACTOR_FREE_FAILURES) return 0;
  // At least 1 ms, because doubling zero would never grow.
  std::int64_t wait = std::max<std::int64_t>(1, first_wait_ms);
  // With a first wait of 30000 ms, the fifth failure waits 30000, the sixth 60000 and the ninth
  // 480000. The tenth reaches 960000 and is cut to 900000 below.
  for (int i = TWO_FACTOR_FREE_FAILURES; i < streak.failures && wait < TWO_FACTOR_MAX_WAIT_MS; ++i) wait *= 2;
  // A first wait above the maximum raises the limit to itself, so it is kept whole.
  wait = std::min(wait, std::max(TWO_FACTOR_MAX_WAIT_MS, first_wait_ms));
  streak.wait_until = unix_millis + wait;
  return wait;
}

// Removes the whole entry, including a wait still running. A user without a streak is left as is.
void note_two_factor_success(TwoFactorCount count, const std::string& user_id) {
  Streaks& all = streaks(count);
  std::lock_guard lock(all.mu);
  all.entries.erase(user_id);
}

void reset_two_factor_streaks() {
  // The locks are taken one after the other, never both at once.
  for (const TwoFactorCount count : {TwoFactorCount::sign_in, TwoFactorCount::switch_off}) {
    Streaks& all = streaks(count);
    std::lock_guard lock(all.mu);
    all.clear();
  }
}

// ---------------------------------------------------------------------------------------------

std::string encode_uri_component(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned so that the shift gives an index of 0 to 15 even above 0x7F: '@'
  // becomes %40 and "ü" in UTF-8 becomes %C3%BC.
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    }
  }
  return out;
}

// The inverse of totp_key_bytes for whole bytes: 'f' (0x66) gives 12 and, from its last three bits
// padded with zeros, 24, hence "MY".
std::string base32_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(BASE32_ALPHABET[(buffer >> bits) & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(BASE32_ALPHABET[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::string new_totp_secret() {
  unsigned char raw[20];
  // Throws before encoding, so an unfilled buffer never becomes a secret.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("güvenli rastgele kaynak okunamadı");
  std::string secret = base32_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // Wipes the raw bytes from the stack with a call that the compiler does not optimize away.
  OPENSSL_cleanse(raw, sizeof raw);
  return secret;
}

std::string otpauth_link(std::string_view email, std::string_view secret) {
  const std::string issuer = encode_uri_component(ISSUER);
  std::string link = "otpauth://totp/";
  link += issuer;
  link += ':';
  link += encode_uri_component(email);
  link += "?secret=";
  // Appended without escaping, which suits the Base32 text of new_totp_secret. A secret with other
  // characters would need encoding.
  link += secret;
  link += "&issuer=";
  link += issuer;
  // These values have to agree with totp_digits (SHA-1, modulo 1000000) and totp_step_of (30000
  // ms), or apps would show codes that never match.
  link += "&algorithm=SHA1&digits=6&period=30";
  return link;
}

}  // namespace kovra
