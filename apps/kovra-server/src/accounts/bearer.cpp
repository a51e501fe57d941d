// The bearer check of protected routes and the answer to a banned user.
#include "accounts/bearer.h"

#include "accounts/bans.h"
#include "accounts/bearer_store.h"
#include "accounts/per_user.h"
#include "accounts/tokens.h"
#include "core/clock.h"
#include "core/header_text.h"
#include "core/sql.h"
#include "core/trim.h"

namespace kovra {

namespace {

// Users the look-up found a moment ago: for PRESENT_FOR_MS after it, their tokens pass without
// another, so that a client's burst of requests costs one statement. A row removed meanwhile
// passes for that long at most, as it would have passed a look-up made just before its removal.
// No route removes users; a restore stops the server and starts it again with nothing
// remembered, and one that leaves a running server alone (--no-service) is caught up with a
// second later. Only presence is remembered, never an absence: a user who comes back is found at
// once.
constexpr std::int64_t PRESENT_FOR_MS = 1000;

PerUser<std::int64_t>& present_users() {
  static PerUser<std::int64_t> users;  // the time until which each user counts as present
  return users;
}

bool remembered_present(const std::string& user_id, std::int64_t now) {
  auto& users = present_users();
  std::lock_guard lock(users.mu);
  auto it = users.entries.find(user_id);
  return it != users.entries.end() && now < it->second;
}

void remember_present(const std::string& user_id, std::int64_t now) {
  auto& users = present_users();
  std::lock_guard lock(users.mu);
  users.sweep_when_due([now](std::int64_t until) { return until <= now; });
  users.entries[user_id] = now + PRESENT_FOR_MS;
}

// Whether the user has a row, remembered or looked up; the look-up's failure is thrown.
bool user_present(const AppState& state, const std::string& user_id) {
  const std::int64_t now = now_millis();
  if (remembered_present(user_id, now)) return true;
  if (!user_row_exists(*state.db, user_id)) return false;
  remember_present(user_id, now);
  return true;
}

}  // namespace

AccessClaims authenticate(const platform::http::Headers& headers, const AppConfig& config) {
  const auto required = [] { return api_error(401, "UNAUTHORIZED", "Oturum gerekli."); };
  const auto value = headers.get("authorization");
  if (!value || value->empty() || !is_visible_ascii_or_tab(*value)) throw required();
  std::string_view token = *value;
  if (token.size() >= 6 && platform::http::iequals(token.substr(0, 6), "bearer")) {
    token.remove_prefix(6);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    if (token.empty()) throw required();
  }
  auto claims = decode_access_token(token, config.jwt_access_secret);
  if (!claims) throw invalid_session_error();
  if (is_server_banned(claims->sub)) throw api_error(401, "SERVER_BANNED", "Bu sunucudan yasaklandın.");
  return std::move(*claims);
}

AccessClaims authenticate(const platform::http::Headers& headers, const AppState& state) {
  AccessClaims claims = authenticate(headers, *state.config);
  if (!sql_call([&] { return user_present(state, claims.sub); })) throw invalid_session_error();
  return claims;
}

bool socket_user_present(const AppState& state, const std::string& user_id) {
  try {
    return user_present(state, user_id);
  } catch (const pg::Error&) {
    return true;
  }
}

ApiError invalid_session_error() { return api_error(401, "UNAUTHORIZED", "Oturum geçersiz."); }

ApiError server_banned_error(const std::optional<std::string>& reason) {
  std::string message = "Bu sunucudan yasaklandın.";
  if (reason) {
    const std::string_view trimmed = trim_unicode_ws(*reason);
    if (!trimmed.empty()) message = "Bu sunucudan yasaklandın. Gerekçe: " + std::string(trimmed);
  }
  ApiError e = mark_safe(api_error(403, "SERVER_BANNED", message));
  e.set("reason", reason ? json::Value(*reason) : json::Value(nullptr));
  return e;
}

}  // namespace kovra
