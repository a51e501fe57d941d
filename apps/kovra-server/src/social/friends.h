// Friends and blocks between two users: the questions other modules ask about a pair.
#pragma once

#include <string>

#include "core/state.h"

namespace kovra {

// Whether an ACCEPTED "Friendship" joins the two users, in either direction. A database failure
// throws the internal error.
bool are_friends(const AppState& state, const std::string& user_id, const std::string& other_user_id);

// Whether a "UserBlock" row exists from either user to the other. A database failure throws the
// internal error.
bool is_blocked_between(const AppState& state, const std::string& user_id, const std::string& other_user_id);

}  // namespace kovra
