// Blocks and friendship between two users, as the contact rule and the realtime filters ask them.
#pragma once

#include "core/error.h"
#include "core/state.h"

#include <string>

namespace kovra {

// Whether an ACCEPTED "Friendship" joins the two users, in either direction.
bool are_friends(const AppState& state, const std::string& user_id, const std::string& other_user_id);

// Whether the "UserBlock" row (blocker, blocked) exists; one direction only.
bool has_blocked(const AppState& state, const std::string& blocker_id, const std::string& blocked_id);

// Whether a "UserBlock" row exists from either user to the other.
bool is_blocked_between(const AppState& state, const std::string& user_id, const std::string& other_user_id);

// 403 USER_BLOCKED "Bu kişiyle iletişim kuramazsın.", marked safe: the answer to contact across a
// block, whichever side set it.
ApiError user_blocked_error();

}  // namespace kovra
