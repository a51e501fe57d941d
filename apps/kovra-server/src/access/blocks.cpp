// Blocks and friendship between two users, as the contact rule and the realtime filters ask them.
#include "access/blocks.h"

#include "core/sql.h"

#include <string_view>

namespace kovra {

namespace {

bool exists(const AppState& state, std::string_view sql, const std::string& a, const std::string& b) {
  return sql_one(state, sql, {a, b}).has_value();
}

}  // namespace

ApiError user_blocked_error() { return mark_safe(api_error(403, "USER_BLOCKED", "Bu kişiyle iletişim kuramazsın.")); }

bool are_friends(const AppState& state, const std::string& user_id, const std::string& other_user_id) {
  return exists(state, R"(SELECT 1 FROM "Friendship"
                          WHERE "status"::text = 'ACCEPTED'
                            AND (("requesterId" = $1 AND "addresseeId" = $2)
                              OR ("requesterId" = $2 AND "addresseeId" = $1))
                          LIMIT 1)",
                user_id, other_user_id);
}

bool has_blocked(const AppState& state, const std::string& blocker_id, const std::string& blocked_id) {
  return exists(state, R"(SELECT 1 FROM "UserBlock" WHERE "blockerId" = $1 AND "blockedId" = $2)", blocker_id,
                blocked_id);
}

bool is_blocked_between(const AppState& state, const std::string& user_id, const std::string& other_user_id) {
  return exists(state, R"(SELECT 1 FROM "UserBlock"
                          WHERE ("blockerId" = $1 AND "blockedId" = $2)
                             OR ("blockerId" = $2 AND "blockedId" = $1)
                          LIMIT 1)",
                user_id, other_user_id);
}

}  // namespace kovra
