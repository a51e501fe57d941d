// Friends and blocks between two users: the questions other modules read about a pair (whether
// two are friends or blocked: access/blocks.h), and the routes of requests, the friend list,
// removal and blocks. Their statements are in social/friend_store.h.
#pragma once

#include "access/blocks.h"
#include "core/error.h"
#include "core/response.h"
#include "core/state.h"
#include "http/router.h"
#include "json/json.h"
#include "social/friend_store.h"
#include "stream/server_events.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

// The party of a pending request that withdraws it: the requester cancels, the addressee declines.
enum class RequestSide { requester, addressee };

// The PENDING row with that id; 404 FRIEND_REQUEST_NOT_FOUND (safe) otherwise. Does not look at
// who asks.
FriendshipRow find_pending_request(const AppState& state, const std::string& request_id);

// The UserCardJson of a user (banned or not); 404 USER_NOT_FOUND (safe) when there is none.
json::Value fetch_user_card(const AppState& state, const std::string& user_id, bool with_status);

// Sends one event to both users (once when they are the same user).
void emit_to_pair(const AppState& state, const std::string& user_id, const std::string& other_user_id,
                  const ServerEvent& event);

// Accepts a request the caller has established as pending and acceptable: marks it ACCEPTED, gives
// the two users a shared organization when they have none, sends "friend:accepted" to both and a
// "presence:update" with the stored status to each about the other, and returns the
// {"requestId", "requester", "addressee"} payload (cards with status). 404 USER_NOT_FOUND when a
// user is gone by then; what was written stays. None, with nothing written or sent, when the
// request is no longer pending (accepted, withdrawn or refused meanwhile).
std::optional<json::Value> accept_friendship(const AppState& state, const FriendshipRow& request);

// Deletes a pending request on behalf of its party `side` (404 FRIEND_REQUEST_NOT_FOUND, safe,
// when `me` is not that party or the request is not pending), sends "friend:removed" with the
// reason to both parties and returns {"removed": true}.
json::Value remove_friend_request(const AppState& state, const std::string& me, const std::string& request_id,
                                  RequestSide side, std::string_view reason);

// GET /friends, the friend requests, DELETE /friends/{userId} and the blocks.
platform::http::Router friends_router(const AppState& state);

}  // namespace kovra
