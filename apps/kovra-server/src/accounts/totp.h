// Time-based one-time codes (RFC 6238 with HMAC-SHA1, 30-second steps, six digits), the secret
// and the otpauth link that authenticator apps read, and the guard against replayed codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

// The Base32 key bytes of a secret: upper-cased (Unicode full mapping), every character outside
// A-Z and 2-7 skipped, leftover bits after the last whole byte dropped.
std::string totp_key_bytes(std::string_view secret);

// The six digits (leading zeros kept) of the code at `counter` (a count of 30-second steps).
std::string totp_digits(std::string_view secret, std::uint64_t counter);

// True when the code of step + offset (wrapping in 64 bits) equals `expected` byte for byte.
bool totp_code(std::string_view secret, std::uint64_t step, int offset, std::string_view expected);

// The step counter of a Unix time in milliseconds (time / 30000, rounded down).
std::uint64_t totp_step_of(std::int64_t unix_millis);

// Keeps the ASCII digits of `code`; with exactly six of them, the first of the steps now-1, now,
// now+1 whose code they are. No state.
std::optional<std::uint64_t> match_totp_step(std::string_view secret, std::string_view code, std::int64_t unix_millis);

// The check of a typed code at the present time: exactly six digits once the other characters
// are dropped, matching the previous, present or next step.
bool verify_totp_code(std::string_view secret, std::string_view code);
bool verify_totp_code_at(std::string_view secret, std::string_view code, std::int64_t unix_millis);

// verify_totp_code with replay protection: a code is accepted only when its step is newer than
// the last step accepted for this user and secret, and the accepted step is remembered (in
// memory, for as long as it can matter: about a minute and a half).
bool accept_totp_code(const std::string& user_id, std::string_view secret, std::string_view code);
bool accept_totp_code_at(const std::string& user_id, std::string_view secret, std::string_view code,
                         std::int64_t unix_millis);
// Forgets every remembered step (tests).
void reset_totp_replay_guard();

// Wrong two-factor codes in a row, per user and per count, in this process's memory: after
// TWO_FACTOR_FREE_FAILURES of them the user's code check of that count waits `first_wait_ms`, and
// each further wrong code after a wait doubles it, up to TWO_FACTOR_MAX_WAIT_MS. A right code
// clears the streak of its count; so does an hour without a wrong code. The sign-in (and switching
// codes on) keeps one count; switching codes off, which a holder of the user's tokens can call,
// keeps its own, so that its wrong codes never make the owner's sign-in wait.
enum class TwoFactorCount { sign_in, switch_off };
inline constexpr int TWO_FACTOR_FREE_FAILURES = 5;
inline constexpr std::int64_t TWO_FACTOR_FIRST_WAIT_MS = 30000;
inline constexpr std::int64_t TWO_FACTOR_MAX_WAIT_MS = 15 * 60 * 1000;
// How long the user's code check must still wait (milliseconds); 0 when it may run.
std::int64_t two_factor_wait_at(TwoFactorCount count, const std::string& user_id, std::int64_t unix_millis);
// Notes a wrong code; the wait it starts (milliseconds), 0 when none.
std::int64_t note_two_factor_failure_at(TwoFactorCount count, const std::string& user_id, std::int64_t unix_millis,
                                        std::int64_t first_wait_ms);
// Notes a right code.
void note_two_factor_success(TwoFactorCount count, const std::string& user_id);
// Forgets every streak of both counts (tests).
void reset_two_factor_streaks();

// JavaScript's encodeURIComponent over the UTF-8 bytes: letters, digits and - _ . ! ~ * ' ( )
// stay, every other byte becomes %XX (upper-case hexadecimal).
std::string encode_uri_component(std::string_view text);

// RFC 4648 Base32 with the alphabet A-Z 2-7, without padding.
std::string base32_encode(std::string_view bytes);

// A new secret: 20 bytes of the system's secure random source in Base32 (32 characters).
// Throws std::runtime_error when the random source fails.
std::string new_totp_secret();

// otpauth://totp/Kovra:<email>?secret=<secret>&issuer=Kovra&algorithm=SHA1&digits=6&period=30
std::string otpauth_link(std::string_view email, std::string_view secret);

}  // namespace kovra
