// The local control client (health probe and stop request against 127.0.0.1) and the lookup of
// the machine's public address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::ops {

// The probe's time limit in every operation of this library.
inline constexpr std::chrono::milliseconds HEALTH_PROBE_TIMEOUT{900};
inline constexpr std::chrono::milliseconds STOP_REQUEST_TIMEOUT{4000};

// The fixed 11-byte message whose HMAC-SHA256 under the access secret is the stop token. The
// server's POST /updates/stop computes the same token with its own access secret. The message
// is not secret; the access secret is.
inline constexpr std::string_view STOP_TOKEN_MESSAGE = "kovra-stop1";
static_assert(STOP_TOKEN_MESSAGE.size() == 11);

struct LocalAnswer {
  std::uint16_t status = 0;
  std::string body;
};

// One HTTP/1.1 exchange with 127.0.0.1:<port> ("Connection: close", an optional JSON body), the
// whole of it bounded by `timeout`. Every failure is none.
std::optional<LocalAnswer> http_request_local(std::uint16_t port, std::string_view method, std::string_view path,
                                              const std::optional<std::string>& body,
                                              std::chrono::milliseconds timeout);

// True when GET /health answers a JSON object whose "status" is the string "ok" (any status).
bool probe_health(std::uint16_t port, std::chrono::milliseconds timeout);

// POST /updates/stop with {"token":"..."} and a 4 s limit; the answer is not looked at.
void request_api_stop(std::uint16_t port, std::string_view access_secret);

// "" for an empty secret; otherwise the 64 lower-case hex digits of
// HMAC-SHA256(key = access secret, message = STOP_TOKEN_MESSAGE).
std::string compute_stop_token(std::string_view access_secret);

// For the server's stop endpoint: true when `token` is the stop token of a non-empty secret,
// compared in constant time.
bool stop_token_matches(std::string_view access_secret, std::string_view token);

// The chunked transfer coding removed; stops quietly at the first malformed size line.
std::string decode_chunked_body(std::string_view body);
// True when a head line starts with "transfer-encoding:" (any case) and names "chunked".
bool is_chunked_response(std::string_view head);

// The machine's public address: KOVRA_PUBLIC_IP when it is set, otherwise the answer of the
// public-IP echo service (HTTPS, at most 6 s). None on every failure.
std::optional<std::string> lookup_public_ip();
// The lookup against a given echo service address (the query "format=json" is appended).
std::optional<std::string> lookup_public_ip_from(const std::string& service_url, std::chrono::milliseconds timeout);
// Four dot-separated groups of 1 to 3 digits, or any text with a colon.
bool accepted_ip_text(std::string_view text);

inline constexpr const char* PUBLIC_IP_SERVICE_URL = "https://api.ipify.org";
inline constexpr std::chrono::milliseconds PUBLIC_IP_TIMEOUT{6000};

}  // namespace kovra::ops
