// Password hashing (Argon2id) and its jobs on the blocking pool.
#pragma once

#include "http/types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovra {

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

// The two as jobs, run on the calling thread: failures are the 500 ApiError (cause logged); a
// mismatch is no failure.
std::string hash_password_job(std::string password);
PasswordCheck verify_password_job(std::string stored, std::string password);

// Jobs of one client address that may wait for a hashing slot; more are answered 429.
inline constexpr std::size_t PASSWORD_JOBS_WAITING_PER_CLIENT = 64;

// The jobs on the blocking pool, for request handlers: the handler answers with what these
// return, and `then` answers the request with the job's result, on a worker, once the job is
// done. No request thread waits for the job meanwhile. `then` runs inside the handler boundary
// (answer_later, core/routes.h), and the job's failures are answered there.
// The jobs share one hashing slot per usable processor fairly between client addresses
// (`client`, the peer address of the request); a client with too many jobs waiting gets 429
// "TOO_MANY_REQUESTS".
platform::http::Response hash_password_then(std::string client, std::string password,
                                            std::function<platform::http::Response(std::string)> then);
platform::http::Response verify_password_then(std::string client, std::string stored, std::string password,
                                              std::function<platform::http::Response(PasswordCheck)> then);
// The same check against the hash of a password of no account (made once, with the parameters of
// hash_password, by the first such check), so that a sign-in that names no account costs as much
// as one with a wrong password and waits in the same queue; `then` runs once it is done.
platform::http::Response verify_nobody_password_then(std::string client, std::string password,
                                                     std::function<platform::http::Response()> then);

}  // namespace kovra
