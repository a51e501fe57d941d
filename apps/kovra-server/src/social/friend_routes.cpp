// Friends and blocks between two users: the routes of requests, the friend list, removal and
// blocks, and the acceptance and withdrawal of a request they share.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/ids.h"
#include "core/response.h"
#include "messages/message_store.h"
#include "social/friend_store.h"
#include "social/friends.h"
#include "social/social_rules.h"
#include "stream/emit.h"
#include "text/time.h"

namespace kovra {

namespace {

using http::Response;

ApiError safe_error(unsigned status, std::string_view code, std::string_view message) {
  return mark_safe(api_error(status, code, message));
}

ApiError user_not_found() { return safe_error(404, "USER_NOT_FOUND", "Böyle bir kullanıcı bulunamadı."); }
ApiError request_not_found() { return safe_error(404, "FRIEND_REQUEST_NOT_FOUND", "Arkadaşlık isteği bulunamadı."); }

// A friend's presence as the other sees it, without an activity.
ServerEvent presence_update(const std::string& user_id, json::Value status) {
  return events::presence_update(user_id, std::move(status), nullptr);
}

// "userIds" lists the requester first whoever removed the row.
ServerEvent friend_removed(const FriendshipRow& row, const std::string& by_id, std::string_view reason) {
  return events::friend_removed(row.id, row.requester_id, row.addressee_id, by_id, reason);
}

// The target of a request, by id or by username (case-insensitive). Both exclude server-banned
// users.
std::optional<std::string> find_request_target(const AppState& state, const FriendRequestTarget& target) {
  if (target.user_id) return find_unbanned_user_by_id(state, *target.user_id);
  return find_unbanned_user_by_username(state, target.username);
}

json::Value accepted_answer(const FriendshipRow& row, const json::Value& payload) {
  return json_object(
      {{"status", "ACCEPTED"}, {"requestId", row.id}, {"user", json_field_or(payload, "requester", nullptr)}});
}

Response send_friend_request(Frame& f, const AppState& state) {
  const std::string& me = f.caller.sub;

  std::optional<std::string> found = find_request_target(state, f.checked<FriendRequestTarget>());
  if (!found) throw user_not_found();
  const std::string target = *found;
  if (target == me) throw safe_error(409, "SELF_FRIEND", "Kendine arkadaşlık isteği gönderemezsin.");
  if (has_blocked(state, me, target)) {
    throw safe_error(409, "BLOCKED_BY_ME", "Bu kişiyi engelledin. Önce engeli kaldır.");
  }
  if (has_blocked(state, target, me)) throw user_blocked_error();
  // The row between the two decides; when it changes under a write (accepted or withdrawn, or one
  // written since the lookup), the request is decided again on what is there now, as it would be
  // a moment later.
  std::string id;
  std::int64_t created = 0;
  for (bool written = false; !written;) {
    if (std::optional<FriendshipRow> row = find_friendship(state, me, target)) {
      if (row->status == "ACCEPTED") throw safe_error(409, "ALREADY_FRIENDS", "Zaten arkadaşsınız.");
      if (row->requester_id == me) {
        throw safe_error(409, "FRIEND_REQUEST_EXISTS", "Bu kişiye zaten istek gönderdin.");
      }
      // The target's own request to me: sending back accepts it.
      if (std::optional<json::Value> accepted = accept_friendship(state, *row)) {
        return json_response(201, accepted_answer(*row, *accepted));
      }
      continue;
    }
    id = random_uuid_v4();
    created = now_millis();
    written = insert_friend_request(state, id, me, target, platform::text::utc_sql_millis(created));
  }
  json::Value from = fetch_user_card(state, me, false);
  json::Value to = fetch_user_card(state, target, false);
  emit_to_pair(state, me, target,
               events::friend_request(id, std::move(from), to, platform::text::utc_iso_millis(created)));
  return json_response(201, json_object({{"status", "PENDING"}, {"requestId", id}, {"user", std::move(to)}}));
}

Response accept_friend_request(Frame& f, const AppState& state) {
  const FriendshipRow row = find_pending_request(state, f.param("requestId"));
  if (row.addressee_id != f.caller.sub) throw request_not_found();
  if (is_blocked_between(state, row.requester_id, row.addressee_id)) throw user_blocked_error();
  // A request withdrawn, refused or accepted since the lookup answers as it would a moment later.
  std::optional<json::Value> accepted = accept_friendship(state, row);
  if (!accepted) throw request_not_found();
  return json_response(201, accepted_answer(row, *accepted));
}

Response decline_friend_request(Frame& f, const AppState& state) {
  return json_ok(remove_friend_request(state, f.caller.sub, f.param("requestId"), RequestSide::addressee, "declined"));
}

Response cancel_friend_request(Frame& f, const AppState& state) {
  return json_ok(remove_friend_request(state, f.caller.sub, f.param("requestId"), RequestSide::requester, "cancelled"));
}

Response list_friends(Frame& f, const AppState& state) {
  FriendLists lists = load_friend_lists(state, f.caller.sub);
  json::Value out = json::Value::object();
  json::append_member(out, "friends", std::move(lists.friends));
  json::append_member(out, "incoming", std::move(lists.incoming));
  json::append_member(out, "outgoing", std::move(lists.outgoing));
  json::append_member(out, "blocked", std::move(lists.blocked));
  return json_ok(out);
}

Response remove_friend(Frame& f, const AppState& state) {
  const std::string other = f.param("userId");
  std::optional<FriendshipRow> row = find_friendship(state, f.caller.sub, other);
  const ApiError not_friends = safe_error(404, "NOT_FRIENDS", "Bu kişiyle arkadaş değilsin.");
  if (!row) throw not_friends;
  if (!delete_friendship(state, row->id)) throw not_friends;
  emit_to_pair(state, f.caller.sub, other, friend_removed(*row, f.caller.sub, "removed"));
  // Without a shared project neither is in the other's presence audience any more: each sees the
  // other go offline, and no later change would reach them.
  if (list_shared_project_ids(state, UserId(f.caller.sub), UserId(other)).empty()) {
    emit_to_users(state, {other}, presence_update(f.caller.sub, "OFFLINE"));
    emit_to_users(state, {f.caller.sub}, presence_update(other, "OFFLINE"));
  }
  return json_ok(json_object({{"removed", true}}));
}

Response block_user(Frame& f, const AppState& state) {
  const std::string other = f.param("userId");
  if (other == f.caller.sub) throw safe_error(409, "SELF_BLOCK", "Kendini engelleyemezsin.");
  json::Value card = fetch_user_card(state, other, false);
  sql_transaction(state, [&](pg::Transaction& tx) { record_block(tx, f.caller.sub, other); });
  emit_to_pair(state, f.caller.sub, other, events::friend_blocked(f.caller.sub, other));
  return json_response(201, json_object({{"blocked", true}, {"user", std::move(card)}}));
}

Response unblock_user(Frame& f, const AppState& state) {
  const std::string other = f.param("userId");
  if (!delete_block(state, f.caller.sub, other)) throw safe_error(404, "NOT_BLOCKED", "Bu kişi engelli değil.");
  emit_to_users(state, {f.caller.sub}, events::friend_unblocked(f.caller.sub, other));
  return json_ok(json_object({{"blocked", false}}));
}

}  // namespace

FriendshipRow find_pending_request(const AppState& state, const std::string& request_id) {
  std::optional<FriendshipRow> row = find_pending_friendship(state, request_id);
  if (!row) throw request_not_found();
  return *row;
}

json::Value fetch_user_card(const AppState& state, const std::string& user_id, bool with_status) {
  std::optional<json::Value> card = find_user_card(state, user_id, with_status);
  if (!card) throw user_not_found();
  return std::move(*card);
}

void emit_to_pair(const AppState& state, const std::string& user_id, const std::string& other_user_id,
                  const ServerEvent& event) {
  emit_to_users(state, {user_id, other_user_id}, event);
}

std::optional<json::Value> accept_friendship(const AppState& state, const FriendshipRow& request) {
  const std::string& requester = request.requester_id;
  const std::string& addressee = request.addressee_id;
  if (!mark_friendship_accepted(state, request.id)) return std::nullopt;

  // Friends share an organization: the addressee joins the requester's earliest, or, when the
  // requester has none, the requester joins the addressee's.
  if (!share_an_organization(state, requester, addressee)) {
    for (const auto& [first, second] : {std::pair{&requester, &addressee}, std::pair{&addressee, &requester}}) {
      std::optional<std::string> earliest = earliest_organization(state, *first);
      if (!earliest) continue;
      add_organization_member(state, *earliest, *second);
      break;
    }
  }

  json::Value requester_card = fetch_user_card(state, requester, true);
  json::Value addressee_card = fetch_user_card(state, addressee, true);
  json::Value requester_status = json_field_or(requester_card, "status", nullptr);
  json::Value addressee_status = json_field_or(addressee_card, "status", nullptr);
  ServerEvent accepted = events::friend_accepted(request.id, std::move(requester_card), std::move(addressee_card));
  emit_to_pair(state, requester, addressee, accepted);
  emit_to_users(state, {addressee}, presence_update(requester, std::move(requester_status)));
  emit_to_users(state, {requester}, presence_update(addressee, std::move(addressee_status)));
  return std::move(accepted.payload);
}

json::Value remove_friend_request(const AppState& state, const std::string& me, const std::string& request_id,
                                  RequestSide side, std::string_view reason) {
  const FriendshipRow row = find_pending_request(state, request_id);
  const std::string& party = side == RequestSide::addressee ? row.addressee_id : row.requester_id;
  if (party != me) throw request_not_found();
  // Only a request still pending goes: one accepted since the lookup stays a friendship, and the
  // withdrawal answers as it would a moment later.
  if (!delete_pending_friendship(state, row.id)) throw request_not_found();
  emit_to_pair(state, row.requester_id, row.addressee_id, friend_removed(row, me, reason));
  return json_object({{"removed", true}});
}

platform::http::Router friends_router(const AppState& state) {
  RouteTable routes(state);
  routes.get("/friends", "list_friends", list_friends).bearer();
  routes.post("/friends/requests", "send_friend_request", send_friend_request)
      .bearer()
      .path()
      .json_body<FriendRequestTarget>();
  routes.post("/friends/requests/{requestId}/accept", "accept_friend_request", accept_friend_request)
      .bearer()
      .path()
      .no_body();
  routes.post("/friends/requests/{requestId}/decline", "decline_friend_request", decline_friend_request)
      .bearer()
      .path()
      .no_body();
  routes.del("/friends/requests/{requestId}", "cancel_friend_request", cancel_friend_request).bearer().path();
  routes.del("/friends/{userId}", "remove_friend", remove_friend).bearer().path();
  routes.post("/blocks/{userId}", "block_user", block_user).bearer().path().no_body();
  routes.del("/blocks/{userId}", "unblock_user", unblock_user).bearer().path();
  return routes.build();
}

}  // namespace kovra
