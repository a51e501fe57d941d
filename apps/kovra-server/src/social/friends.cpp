// Friends and blocks between two users: the store, the questions about a pair and the routes.
#include "social/friends.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/ids.h"
#include "core/response.h"
#include "messages/message_store.h"
#include "stream/emit.h"
#include "text/time.h"

namespace kovra {

namespace {

using http::Response;

// Returns the error instead of throwing it, so each refusal below keeps its own throw at the place
// where it is decided.
ApiError safe_error(unsigned status, std::string_view code, std::string_view message) {
  return mark_safe(api_error(status, code, message));
}

// Used both for a request's target and for a missing card, so a server-banned target gets the same
// answer as an unknown one.
ApiError user_not_found() { return safe_error(404, "USER_NOT_FOUND", "Böyle bir kullanıcı bulunamadı."); }
// One answer for an unknown id, a request that is no longer pending and a request of other people.
// A caller who tries ids cannot tell these apart.
ApiError request_not_found() { return safe_error(404, "FRIEND_REQUEST_NOT_FOUND", "Arkadaşlık isteği bulunamadı."); }

// Only whether a row comes back counts; the selected value is not read. `a` is bound as $1 and `b`
// as $2.
bool exists(const AppState& state, std::string_view sql, const std::string& a, const std::string& b) {
  return sql_one(state, sql, {a, b}).has_value();
}

// Reads by position, so a statement feeding it must select id, requesterId, addresseeId and status
// in that order. With the two user columns swapped nothing would fail here, but requester and
// addressee would change places.
FriendshipRow friendship_row(const pg::Row& row) {
  return FriendshipRow{row.str(0), row.str(1), row.str(2), row.str(3)};
}

// A friend's presence as the other sees it, without an activity.
ServerEvent presence_update(const std::string& user_id, json::Value status) {
  return events::presence_update(user_id, std::move(status), nullptr);
}

// "userIds" lists the requester first whoever removed the row.
ServerEvent friend_removed(const FriendshipRow& row, const std::string& by_id, std::string_view reason) {
  return events::friend_removed(row.id, row.requester_id, row.addressee_id, by_id, reason);
}

// The target of a request: by "userId" when it is given, else by "username" (case-insensitive).
// Both exclude server-banned users.
std::optional<std::string> find_request_target(const AppState& state, const json::Value& body) {
  // A given id settles the look-up: when it matches nobody, the answer is none and "username" is
  // not tried.
  if (std::optional<std::string> id = body_trimmed_string(body, "userId")) {
    auto row = sql_one(state, R"(SELECT u.id FROM "User" u WHERE u.id = $1
                                   AND NOT EXISTS (SELECT 1 FROM "ServerBan" b WHERE b."userId" = u.id))",
                       {*id});
    return row ? row->opt(0) : std::nullopt;
  }
  // A missing username becomes an empty view and meets the same 400 as a blank one. Every leading
  // "@" is dropped: "@@ayse" is looked up as "ayse", and "@" alone ends up empty.
  std::string_view username = body_trimmed_str(body, "username").value_or(std::string_view{});
  while (!username.empty() && username.front() == '@') username.remove_prefix(1);
  if (username.empty()) {
    throw with_field(api_error(400, "VALIDATION_ERROR", "Kullanıcı adı gerekli."), "username");
  }
  // Both sides are lowered by the database, so "Ayse" finds "AYSE". LIMIT 1 keeps the answer to
  // one row should two names differ only in case.
  auto row = sql_one(state, R"(SELECT u.id FROM "User" u WHERE lower(u.username) = lower($1)
                                 AND NOT EXISTS (SELECT 1 FROM "ServerBan" b WHERE b."userId" = u.id) LIMIT 1)",
                     {std::string(username)});
  return row ? row->opt(0) : std::nullopt;
}

// On both paths here the caller is the addressee, so the other person, who goes into "user", is
// the payload's requester. That card carries the status, unlike the card in a PENDING answer.
json::Value accepted_answer(const FriendshipRow& row, const json::Value& payload) {
  return json_object(
      {{"status", "ACCEPTED"}, {"requestId", row.id}, {"user", json_field_or(payload, "requester", nullptr)}});
}

// Sends a request, or accepts the one the target has already sent. The checks go from the target
// to the blocks to the existing row, and the first that fails decides the answer; nothing is
// written before all have passed.
Response send_friend_request(Frame& f, AppState& state) {
  const json::Value& body = f.body;
  const std::string& me = f.caller.sub;

  std::optional<std::string> found = find_request_target(state, body);
  if (!found) throw user_not_found();
  const std::string target = *found;
  // Comes before the questions about the pair, which expect two different users.
  if (target == me) throw safe_error(409, "SELF_FRIEND", "Kendine arkadaşlık isteği gönderemezsin.");
  // The caller's own block is asked first because the caller can lift it: when both have blocked
  // each other, the answer is BLOCKED_BY_ME.
  if (has_blocked(state, me, target)) {
    throw safe_error(409, "BLOCKED_BY_ME", "Bu kişiyi engelledin. Önce engeli kaldır.");
  }
  if (has_blocked(state, target, me)) throw user_blocked_error();
  // The row is found whichever of the two sent it. That leaves three cases: already friends, my
  // own request still open, or the target's request to me. A status other than ACCEPTED is taken
  // as an open request.
  if (std::optional<FriendshipRow> row = find_friendship(state, me, target)) {
    if (row->status == "ACCEPTED") throw safe_error(409, "ALREADY_FRIENDS", "Zaten arkadaşsınız.");
    if (row->requester_id == me) {
      throw safe_error(409, "FRIEND_REQUEST_EXISTS", "Bu kişiye zaten istek gönderdin.");
    }
    // The target's own request to me: sending back accepts it.
    return json_response(201, accepted_answer(*row, accept_friendship(state, *row)));
  }

  // The id is drawn here rather than by the database, so the row, the event and the answer can
  // name the same request without reading it back.
  const std::string id = random_uuid_v4();
  // The clock is read once. The same instant goes into the row as SQL text and into the event as
  // ISO text, so what clients receive live agrees with the stored time.
  const std::int64_t created = now_millis();
  sql_exec(state, R"(INSERT INTO "Friendship" (id, "requesterId", "addresseeId", status, "createdAt")
                     VALUES ($1, $2, $3, 'PENDING', $4::timestamp))",
           {id, me, target, platform::text::utc_sql_millis(created)});
  // These cards leave the status out: the two are not friends yet, and accept_friendship is the
  // step that tells each the other's status.
  json::Value from = fetch_user_card(state, me, false);
  // Passed to the event by name and moved only into the answer below; moving it earlier would
  // leave the answer without its user.
  json::Value to = fetch_user_card(state, target, false);
  emit_to_pair(state, me, target,
               events::friend_request(id, std::move(from), to, platform::text::utc_iso_millis(created)));
  return json_response(201, json_object({{"status", "PENDING"}, {"requestId", id}, {"user", std::move(to)}}));
}

// Unlike send_friend_request, this starts from a request id, so it has to establish for itself
// that the caller is the addressee and that no block stands between the two.
Response accept_friend_request(Frame& f, AppState& state) {
  const FriendshipRow row = find_pending_request(state, f.param("requestId"));
  // The requester is refused here too, so nobody can accept a request they sent themselves.
  if (row.addressee_id != f.caller.sub) throw request_not_found();
  // block_user deletes the pair's row, but a row can still stand beside a block, and
  // accept_friendship does not look at blocks itself.
  if (is_blocked_between(state, row.requester_id, row.addressee_id)) throw user_blocked_error();
  return json_response(201, accepted_answer(row, accept_friendship(state, row)));
}

// Differs from cancelling only in the side the caller must be on and in the reason that both
// parties receive with the event.
Response decline_friend_request(Frame& f, AppState& state) {
  return json_ok(remove_friend_request(state, f.caller.sub, f.param("requestId"), RequestSide::addressee, "declined"));
}

Response cancel_friend_request(Frame& f, AppState& state) {
  return json_ok(remove_friend_request(state, f.caller.sub, f.param("requestId"), RequestSide::requester, "cancelled"));
}

// Four lists from four statements, each with the caller as $1. PostgreSQL builds one JSON object
// per row, so the members of an entry are decided in the SQL text.
Response list_friends(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  // Starts with AND, so it must follow a finished WHERE condition. The blocked list does without
  // it: a banned user the caller has blocked is still listed.
  static const std::string not_banned = R"( AND NOT EXISTS (SELECT 1 FROM "ServerBan" sb WHERE sb."userId" = u.id))";
  // The CASE picks whichever side is not the caller. The parentheses around the OR matter because
  // the ban condition is appended with AND, which binds tighter. "since" falls back to the
  // request's time when no acceptance time is stored, and the id settles the order of equal
  // display names.
  static const std::string friends_sql =
      "SELECT json_build_object('id', u.id, 'username', u.username, 'displayName', u.\"displayName\", "
      "'title', u.title, 'avatarUrl', u.\"avatarUrl\", 'status', u.status::text, 'since', " +
      iso_timestamp_sql(R"(coalesce(f."acceptedAt", f."createdAt"))") +
      R"() FROM "Friendship" f
           JOIN "User" u ON u.id = CASE WHEN f."requesterId" = $1 THEN f."addresseeId" ELSE f."requesterId" END
           WHERE f.status::text = 'ACCEPTED' AND (f."requesterId" = $1 OR f."addresseeId" = $1))" +
      not_banned + R"( ORDER BY lower(u."displayName"), u.id)";
  // Pending requests to the caller (`mine` the addressee) or from the caller (`mine` the
  // requester), joined to the other side.
  auto pending_sql = [&](std::string_view mine, std::string_view other) {
    // `mine` and `other` are pasted in as column names, so they must stay fixed names from this
    // code; the caller's id is bound as $1. For incoming requests, addresseeId is compared with
    // the caller and requesterId is joined to the user shown.
    return "SELECT json_build_object('id', f.id, 'user', " + user_card_json_sql("u", false) + ", 'createdAt', " +
           iso_timestamp_sql(R"(f."createdAt")") + R"() FROM "Friendship" f JOIN "User" u ON u.id = f.")" +
           std::string(other) + R"(" WHERE f.status::text = 'PENDING' AND f.")" + std::string(mine) + "\" = $1" +
           not_banned + R"( ORDER BY f."createdAt" DESC)";
  };
  static const std::string incoming_sql = pending_sql("addresseeId", "requesterId");
  static const std::string outgoing_sql = pending_sql("requesterId", "addresseeId");
  // Lists the blocks the caller made. Someone who has blocked the caller does not show up here.
  static const std::string blocked_sql = "SELECT json_build_object('user', " + user_card_json_sql("u", false) +
                                         ", 'createdAt', " + iso_timestamp_sql(R"(b."createdAt")") +
                                         R"() FROM "UserBlock" b JOIN "User" u ON u.id = b."blockedId"
                                             WHERE b."blockerId" = $1 ORDER BY b."createdAt" DESC)";
  json::Value out = json::Value::object();
  // The order of the pairs is the order in which the members are appended. Pointers keep the
  // static texts from being copied on each call.
  for (const auto& [key, sql] : {std::pair<const char*, const std::string*>{"friends", &friends_sql},
                                 {"incoming", &incoming_sql},
                                 {"outgoing", &outgoing_sql},
                                 {"blocked", &blocked_sql}}) {
    json::append_member(out, key, parse_db_json_rows(sql_all(state, *sql, {caller.sub})));
  }
  return json_ok(out);
}

Response remove_friend(Frame& f, AppState& state) {
  const std::string other = f.param("userId");
  std::optional<FriendshipRow> row = find_friendship(state, f.caller.sub, other);
  if (!row) throw safe_error(404, "NOT_FRIENDS", "Bu kişiyle arkadaş değilsin.");
  sql_exec(state, R"(DELETE FROM "Friendship" WHERE id = $1)", {row->id});
  // The row was read before the delete, which is why its id and both parties are still at hand for
  // the event.
  emit_to_pair(state, f.caller.sub, other, friend_removed(*row, f.caller.sub, "removed"));
  // Without a shared project neither is in the other's presence audience any more: each sees the
  // other go offline, and no later change would reach them.
  if (list_shared_project_ids(state, f.caller.sub, other).empty()) {
    emit_to_users(state, {other}, presence_update(f.caller.sub, "OFFLINE"));
    emit_to_users(state, {f.caller.sub}, presence_update(other, "OFFLINE"));
  }
  return json_ok(json_object({{"removed", true}}));
}

Response block_user(Frame& f, AppState& state) {
  const std::string other = f.param("userId");
  if (other == f.caller.sub) throw safe_error(409, "SELF_BLOCK", "Kendini engelleyemezsin.");
  // Read before anything is written, so an unknown user ends in a 404 with no block stored. The
  // same card is then used for the answer.
  json::Value card = fetch_user_card(state, other, false);
  // Both statements take effect or neither does: a failure between them cannot leave a new block
  // beside a friendship that still stands.
  sql_transaction(state, [&](pg::Transaction& tx) {
    // Blocking someone again keeps the first row with its time, and the request still succeeds.
    tx.exec(R"(INSERT INTO "UserBlock" ("blockerId", "blockedId", "createdAt") VALUES ($1, $2, $3::timestamp)
               ON CONFLICT DO NOTHING)",
            {f.caller.sub, other, utc_now_millis_text()});
    // Covers a friendship and a pending request alike, whoever sent it. No row to delete is fine.
    tx.exec(R"(DELETE FROM "Friendship" WHERE ("requesterId" = $1 AND "addresseeId" = $2)
                                           OR ("requesterId" = $2 AND "addresseeId" = $1))",
            {f.caller.sub, other});
  });
  // Sent after the transaction has returned, so a failed one announces nothing.
  emit_to_pair(state, f.caller.sub, other, events::friend_blocked(f.caller.sub, other));
  return json_response(201, json_object({{"blocked", true}, {"user", std::move(card)}}));
}

Response unblock_user(Frame& f, AppState& state) {
  const std::string other = f.param("userId");
  // Deletes the caller's own block only; a block in the other direction stays in force.
  pg::Result deleted =
      sql_exec(state, R"(DELETE FROM "UserBlock" WHERE "blockerId" = $1 AND "blockedId" = $2)", {f.caller.sub, other});
  // The count of deleted rows tells whether there was a block, so no separate read is needed.
  if (deleted.affected() == 0) throw safe_error(404, "NOT_BLOCKED", "Bu kişi engelli değil.");
  // Only the caller hears of it, whereas a block is announced to both. The friendship that the
  // block removed does not come back.
  emit_to_users(state, {f.caller.sub}, events::friend_unblocked(f.caller.sub, other));
  return json_ok(json_object({{"blocked", false}}));
}

}  // namespace

// The two ids may be given in either order. The status is not filtered, so a caller for whom it
// matters has to read it from the row, as send_friend_request does.
std::optional<FriendshipRow> find_friendship(const AppState& state, const std::string& user_id,
                                             const std::string& other_user_id) {
  auto row = sql_one(state, R"(SELECT id, "requesterId", "addresseeId", status::text FROM "Friendship"
                               WHERE ("requesterId" = $1 AND "addresseeId" = $2)
                                  OR ("requesterId" = $2 AND "addresseeId" = $1)
                               LIMIT 1)",
                     {user_id, other_user_id});
  if (!row) return std::nullopt;
  return friendship_row(*row);
}

FriendshipRow find_pending_request(const AppState& state, const std::string& request_id) {
  // The status is part of the condition, so the id of an accepted request finds nothing.
  auto row = sql_one(state, R"(SELECT id, "requesterId", "addresseeId", status::text FROM "Friendship"
                               WHERE id = $1 AND status::text = 'PENDING')",
                     {request_id});
  if (!row) throw request_not_found();
  return friendship_row(*row);
}

// Gives an expression, not a statement: the caller adds SELECT and FROM. The alias is pasted in
// unquoted and must be a fixed name in the code, such as "u" for `FROM "User" u`.
std::string user_card_json_sql(std::string_view user_alias, bool with_status) {
  const std::string u(user_alias);
  std::string out = "json_build_object('id', " + u + ".id, 'username', " + u + ".username, 'displayName', " + u +
                    ".\"displayName\", 'title', " + u + ".title, 'avatarUrl', " + u + ".\"avatarUrl\"";
  if (with_status) out += ", 'status', " + u + ".status::text";
  return out + ")";
}

json::Value fetch_user_card(const AppState& state, const std::string& user_id, bool with_status) {
  // Both texts are built once, on the first call, and `with_status` picks between them later.
  static const std::string plain = "SELECT " + user_card_json_sql("u", false) + R"( FROM "User" u WHERE u.id = $1)";
  static const std::string with = "SELECT " + user_card_json_sql("u", true) + R"( FROM "User" u WHERE u.id = $1)";
  auto row = sql_one(state, with_status ? with : plain, {user_id});
  if (!row) throw user_not_found();
  return parse_db_json(row->text(0));
}

void emit_to_pair(const AppState& state, const std::string& user_id, const std::string& other_user_id,
                  const ServerEvent& event) {
  emit_to_users(state, {user_id, other_user_id}, event);
}

void add_organization_member(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  // A new member starts with the plain role and with empty lists of granted and denied
  // permissions. Someone already in the organization keeps the role and permissions they have.
  sql_exec(state, R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", role, permissions,
                                                       "deniedPermissions", "joinedAt")
                     VALUES ($1, $2, 'MEMBER', '{}', '{}', $3::timestamp) ON CONFLICT DO NOTHING)",
           {organization_id, user_id, utc_now_millis_text()});
}

json::Value accept_friendship(const AppState& state, const FriendshipRow& request) {
  const std::string& requester = request.requester_id;
  const std::string& addressee = request.addressee_id;
  sql_exec(state, R"(UPDATE "Friendship" SET status = 'ACCEPTED', "acceptedAt" = $2::timestamp WHERE id = $1)",
           {request.id, utc_now_millis_text()});

  // Friends share an organization: the addressee joins the requester's earliest, or, when the
  // requester has none, the requester joins the addressee's.
  const bool shared = exists(state, R"(SELECT 1 FROM "OrganizationMember" a
                                       JOIN "OrganizationMember" b ON b."organizationId" = a."organizationId"
                                       WHERE a."userId" = $1 AND b."userId" = $2 LIMIT 1)",
                             requester, addressee);
  if (!shared) {
    // The first pass takes the requester's earliest organization and adds the addressee. If the
    // requester has none and the addressee is in B, that pass is skipped and the second adds the
    // requester to B. If neither has one, both passes are skipped and the two stay without a
    // shared organization. The break keeps a successful first pass from being followed by the
    // second.
    for (const auto& [first, second] : {std::pair{&requester, &addressee}, std::pair{&addressee, &requester}}) {
      auto earliest = sql_one(state, R"(SELECT "organizationId" FROM "OrganizationMember" WHERE "userId" = $1
                                        ORDER BY "joinedAt" ASC LIMIT 1)",
                              {*first});
      if (!earliest) continue;
      add_organization_member(state, earliest->str(0), *second);
      break;
    }
  }

  json::Value requester_card = fetch_user_card(state, requester, true);
  json::Value addressee_card = fetch_user_card(state, addressee, true);
  // The statuses are taken out before the cards are moved into the event, since the presence
  // updates below still need them.
  json::Value requester_status = json_field_or(requester_card, "status", nullptr);
  json::Value addressee_status = json_field_or(addressee_card, "status", nullptr);
  ServerEvent accepted = events::friend_accepted(request.id, std::move(requester_card), std::move(addressee_card));
  emit_to_pair(state, requester, addressee, accepted);
  // The pairs are crossed: the addressee is told about the requester, and the next line does the
  // reverse.
  emit_to_users(state, {addressee}, presence_update(requester, std::move(requester_status)));
  emit_to_users(state, {requester}, presence_update(addressee, std::move(addressee_status)));
  // The payload may be moved out only now, after the last emit that reads the event.
  return std::move(accepted.payload);
}

json::Value remove_friend_request(const AppState& state, const std::string& me, const std::string& request_id,
                                  RequestSide side, std::string_view reason) {
  const FriendshipRow row = find_pending_request(state, request_id);
  // The side names the column that must hold the caller. A requester who tries to decline their
  // own request fails the check below and gets the 404.
  const std::string& party = side == RequestSide::addressee ? row.addressee_id : row.requester_id;
  if (party != me) throw request_not_found();
  sql_exec(state, R"(DELETE FROM "Friendship" WHERE id = $1)", {row.id});
  emit_to_pair(state, row.requester_id, row.addressee_id, friend_removed(row, me, reason));
  return json_object({{"removed", true}});
}

platform::http::Router friends_router(const AppState& state) {
  RouteTable routes(state);
  // Each route here asks for a bearer, which the handlers count on: they use the caller's id
  // without a check of their own.
  routes.get("/friends", "list_friends", list_friends).bearer();
  // The one route with a JSON body, as its handler is the only one that reads the body.
  routes.post("/friends/requests", "send_friend_request", send_friend_request).bearer().path().json_body();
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
