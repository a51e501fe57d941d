// The bearer check of protected routes and the answer to a banned user.
#include "accounts/bearer.h"

#include "accounts/bans.h"
#include "accounts/bearer_store.h"
#include "accounts/tokens.h"
#include "core/header_text.h"
#include "core/sql.h"
#include "core/trim.h"

namespace kovra {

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
  if (!sql_call([&] { return user_row_exists(*state.db, claims.sub); })) throw invalid_session_error();
  return claims;
}

bool socket_user_present(const AppState& state, const std::string& user_id) {
  try {
    return user_row_exists(*state.db, user_id);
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
