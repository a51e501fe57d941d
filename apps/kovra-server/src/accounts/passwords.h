// Password hashing (Argon2id) and its jobs on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovra {

// ---------------------------------------------------------------------------------------------
// Passwords

// Argon2id, version 19, m=65536 KiB, t=3, p=4, 32-byte output, 16-byte fresh salt, as a PHC
// string. Throws std::runtime_error when the random source fails.
std::string hash_password(std::string password);

enum class PasswordCheck { match, no_match };
// Thrown by verify_password for a stored text that is not a well-formed PHC string.
struct MalformedPasswordHash : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Follows the algorithm, version and parameters written in the stored text.
PasswordCheck verify_password(std::string_view stored, std::string_view password);

// The same two as jobs of the blocking pool, at most one per processor at a time; the caller
// waits. Failures are answered with the 500 ApiError (cause logged); a mismatch is no failure.
std::string hash_password_job(std::string password);
PasswordCheck verify_password_job(std::string stored, std::string password);

}  // namespace kovra
