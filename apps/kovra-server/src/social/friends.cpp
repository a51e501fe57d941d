#include "social/friends.h"

#include "core/error.h"
#include "core/modules.h"

namespace kovra {

namespace {

bool exists(const AppState& state, std::string_view sql, const std::string& a, const std::string& b) {
  try {
    return state.db->fetch_optional(sql, {a, b}).has_value();
  } catch (const pg::Error& e) {
    throw internal_error(e);
  }
}

}  // namespace

bool are_friends(const AppState& state, const std::string& user_id, const std::string& other_user_id) {
  return exists(state, R"(SELECT 1 FROM "Friendship"
                          WHERE "status" = 'ACCEPTED'
                            AND (("requesterId" = $1 AND "addresseeId" = $2)
                              OR ("requesterId" = $2 AND "addresseeId" = $1))
                          LIMIT 1)",
                user_id, other_user_id);
}

bool is_blocked_between(const AppState& state, const std::string& user_id, const std::string& other_user_id) {
  return exists(state, R"(SELECT 1 FROM "UserBlock"
                          WHERE ("blockerId" = $1 AND "blockedId" = $2)
                             OR ("blockerId" = $2 AND "blockedId" = $1)
                          LIMIT 1)",
                user_id, other_user_id);
}

// Not built yet: no routes.
platform::http::Router friends_router(const AppState&) { return platform::http::Router{}; }

}  // namespace kovra
