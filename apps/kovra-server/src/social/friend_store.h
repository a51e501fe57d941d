// The statements of friends and blocks: the "Friendship" and "UserBlock" rows, the user cards the
// friend routes answer with, the lists of GET /friends and the organization friends share.
//
// Every function here runs its statements one by one on the pool (a block on the caller's
// transaction); a database failure throws the internal error (500, cause logged).
#pragma once

#include "core/state.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

namespace json = platform::json;

// One "Friendship" row.
struct FriendshipRow {
  std::string id;
  std::string requester_id;
  std::string addressee_id;
  std::string status;  // 'PENDING' or 'ACCEPTED'
};

// The pair's row in either direction, whatever its status.
std::optional<FriendshipRow> find_friendship(const AppState& state, const std::string& user_id,
                                             const std::string& other_user_id);

// The PENDING row with that id, whoever asks; none when there is no such pending row.
std::optional<FriendshipRow> find_pending_friendship(const AppState& state, const std::string& request_id);

// The select-list expression of a UserCardJson {id, username, displayName, title, avatarUrl
// [, status]} of the "User" row aliased `user_alias`.
std::string user_card_json_sql(std::string_view user_alias, bool with_status);

// The UserCardJson of a user (banned or not); none when there is no such user.
std::optional<json::Value> find_user_card(const AppState& state, const std::string& user_id, bool with_status);

// The id of a user who is not server-banned: by id, or by username compared case-insensitively.
std::optional<std::string> find_unbanned_user_by_id(const AppState& state, const std::string& user_id);
std::optional<std::string> find_unbanned_user_by_username(const AppState& state, const std::string& username);

// Stores a PENDING request of `requester_id` to `addressee_id`, created at `created_at` (a
// timestamp parameter). False, with nothing written, when the two have a row already (one written
// since the caller looked).
bool insert_friend_request(const AppState& state, const std::string& id, const std::string& requester_id,
                           const std::string& addressee_id, const std::string& created_at);

// Marks the row ACCEPTED, accepted now, if it is still a PENDING request; false when it is not
// (accepted, withdrawn or refused since the caller read it).
bool mark_friendship_accepted(const AppState& state, const std::string& id);

// Deletes the "Friendship" row with that id (a friendship or a request); false when it is gone.
bool delete_friendship(const AppState& state, const std::string& id);
// Deletes the row with that id if it is still a PENDING request; false when it is not (accepted
// or gone since the caller read it).
bool delete_pending_friendship(const AppState& state, const std::string& id);

// Whether the two users are members of one organization.
bool share_an_organization(const AppState& state, const std::string& user_id, const std::string& other_user_id);

// The organization the user joined first; none when he belongs to none.
std::optional<std::string> earliest_organization(const AppState& state, const std::string& user_id);

// Makes the user a MEMBER of the organization (empty permission lists, joined now) unless a
// membership exists. Sends nothing.
void add_organization_member(const AppState& state, const std::string& organization_id, const std::string& user_id);

// The four lists of GET /friends, each a JSON array, read in this order: the friends (with status
// and "since", by lowercased display name, then id), the pending requests to and from the user
// (newest first) and the users he blocks (newest block first). Server-banned users are left out
// of the first three.
struct FriendLists {
  json::Value friends;
  json::Value incoming;
  json::Value outgoing;
  json::Value blocked;
};
FriendLists load_friend_lists(const AppState& state, const std::string& user_id);

// In the caller's transaction: records the block of `blocked_id` by `blocker_id` (an existing one
// stays as it is), then deletes the pair's "Friendship" row in either direction.
void record_block(pg::Session& tx, const std::string& blocker_id, const std::string& blocked_id);

// Deletes the block of `blocked_id` by `blocker_id`; whether there was one.
bool delete_block(const AppState& state, const std::string& blocker_id, const std::string& blocked_id);

}  // namespace kovra
