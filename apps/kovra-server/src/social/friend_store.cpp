// The statements of friends and blocks: friendship rows, user cards, the friend lists, blocks and
// the organization a new friend joins.
#include "social/friend_store.h"

#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

#include <utility>

namespace kovra {

namespace {

// The query must take exactly two parameters, $1 and $2. Only the presence of a row counts, so the
// selected value is ignored.
bool exists(const AppState& state, std::string_view sql, const std::string& a, const std::string& b) {
  return sql_one(state, sql, {a, b}).has_value();
}

// Reads the columns by position, so a select passed here must list id, requesterId, addresseeId
// and status in that order.
FriendshipRow friendship_row(const pg::Row& row) {
  return FriendshipRow{row.str(0), row.str(1), row.str(2), row.str(3)};
}

}  // namespace

// The result keeps the stored direction, not the order of the arguments: a caller compares
// `requester_id` with a user to learn who sent the request.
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

std::optional<FriendshipRow> find_pending_friendship(const AppState& state, const std::string& request_id) {
  // The status test is part of the query, so an accepted request gives none, just like an unknown
  // id.
  auto row = sql_one(state, R"(SELECT id, "requesterId", "addresseeId", status::text FROM "Friendship"
                               WHERE id = $1 AND status::text = 'PENDING')",
                     {request_id});
  if (!row) return std::nullopt;
  return friendship_row(*row);
}

// The alias is pasted into the SQL text, not bound as a parameter, so pass only a fixed alias from
// the code. With "u" the text starts json_build_object('id', u.id, 'username', u.username.
std::string user_card_json_sql(std::string_view user_alias, bool with_status) {
  const std::string u(user_alias);
  std::string out = "json_build_object('id', " + u + ".id, 'username', " + u + ".username, 'displayName', " + u +
                    ".\"displayName\", 'title', " + u + ".title, 'avatarUrl', " + u + ".\"avatarUrl\"";
  if (with_status) out += ", 'status', " + u + ".status::text";
  return out + ")";
}

std::optional<json::Value> find_user_card(const AppState& state, const std::string& user_id, bool with_status) {
  // Both variants are built once, on the first call, and reused; the flag then only picks one of
  // them.
  static const std::string plain = "SELECT " + user_card_json_sql("u", false) + R"( FROM "User" u WHERE u.id = $1)";
  static const std::string with = "SELECT " + user_card_json_sql("u", true) + R"( FROM "User" u WHERE u.id = $1)";
  auto row = sql_one(state, with_status ? with : plain, {user_id});
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

// A banned user and an unknown id both give none, so the request route answers the same "not
// found" for either.
std::optional<std::string> find_unbanned_user_by_id(const AppState& state, const std::string& user_id) {
  auto row = sql_one(state, R"(SELECT u.id FROM "User" u WHERE u.id = $1
                                   AND NOT EXISTS (SELECT 1 FROM "ServerBan" b WHERE b."userId" = u.id))",
                     {user_id});
  return row ? row->opt(0) : std::nullopt;
}

std::optional<std::string> find_unbanned_user_by_username(const AppState& state, const std::string& username) {
  // Both sides are lowercased by the database, so "Ali" and "ALI" match the same row.
  auto row = sql_one(state, R"(SELECT u.id FROM "User" u WHERE lower(u.username) = lower($1)
                                 AND NOT EXISTS (SELECT 1 FROM "ServerBan" b WHERE b."userId" = u.id) LIMIT 1)",
                     {username});
  return row ? row->opt(0) : std::nullopt;
}

bool insert_friend_request(const AppState& state, const std::string& id, const std::string& requester_id,
                           const std::string& addressee_id, const std::string& created_at) {
  // The insert itself detects an existing row: a clash with one of these named unique keys gives
  // false instead of an error. send_friend_request then looks the pair up again and decides on the
  // row it finds.
  return sql_call_unless_taken({"Friendship_pair_key", "Friendship_requesterId_addresseeId_key"}, [&] {
    state.db->exec(R"(INSERT INTO "Friendship" (id, "requesterId", "addresseeId", status, "createdAt")
                      VALUES ($1, $2, $3, 'PENDING', $4::timestamp))",
                   {id, requester_id, addressee_id, created_at});
  });
}

bool mark_friendship_accepted(const AppState& state, const std::string& id) {
  // Test and write are one statement, so of two simultaneous accepts one changes 1 row and the
  // other 0. accept_friendship relies on this to add the membership and send its events once per
  // request.
  return sql_exec(state, R"(UPDATE "Friendship" SET status = 'ACCEPTED', "acceptedAt" = $2::timestamp
                            WHERE id = $1 AND status::text = 'PENDING')",
                  {id, utc_now_millis_text()})
             .affected() != 0;
}

bool delete_friendship(const AppState& state, const std::string& id) {
  return sql_exec(state, R"(DELETE FROM "Friendship" WHERE id = $1)", {id}).affected() != 0;
}

bool delete_pending_friendship(const AppState& state, const std::string& id) {
  // Repeating the status test in the delete keeps a request accepted after the caller's lookup
  // from being removed as if it were still pending.
  return sql_exec(state, R"(DELETE FROM "Friendship" WHERE id = $1 AND status::text = 'PENDING')", {id}).affected() !=
         0;
}

bool share_an_organization(const AppState& state, const std::string& user_id, const std::string& other_user_id) {
  // Pairs each membership of the first user with those of the second in the same organization.
  // Members of {X, Y} and {Y, Z} meet in Y, which gives one row.
  return exists(state, R"(SELECT 1 FROM "OrganizationMember" a
                                       JOIN "OrganizationMember" b ON b."organizationId" = a."organizationId"
                                       WHERE a."userId" = $1 AND b."userId" = $2 LIMIT 1)",
                user_id, other_user_id);
}

std::optional<std::string> earliest_organization(const AppState& state, const std::string& user_id) {
  auto earliest = sql_one(state, R"(SELECT "organizationId" FROM "OrganizationMember" WHERE "userId" = $1
                                        ORDER BY "joinedAt" ASC LIMIT 1)",
                          {user_id});
  if (!earliest) return std::nullopt;
  return earliest->str(0);
}

void add_organization_member(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  // An existing membership keeps its role, permissions and join time, because the conflict clause
  // skips the insert.
  sql_exec(state, R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", role, permissions,
                                                       "deniedPermissions", "joinedAt")
                     VALUES ($1, $2, 'MEMBER', '{}', '{}', $3::timestamp) ON CONFLICT DO NOTHING)",
           {organization_id, user_id, utc_now_millis_text()});
}

FriendLists load_friend_lists(const AppState& state, const std::string& user_id) {
  // Starts with AND because it is appended to an existing WHERE, and needs the joined "User" row
  // to be aliased u.
  static const std::string not_banned = R"( AND NOT EXISTS (SELECT 1 FROM "ServerBan" sb WHERE sb."userId" = u.id))";
  // The CASE joins the other side: for a row from A to B, A gets B's card and B gets A's. "since"
  // falls back to the creation time when no acceptance time is stored. The card fields are written
  // out here to put "since" in the same object, so a field added to user_card_json_sql must be
  // added here too.
  static const std::string friends_sql =
      "SELECT json_build_object('id', u.id, 'username', u.username, 'displayName', u.\"displayName\", "
      "'title', u.title, 'avatarUrl', u.\"avatarUrl\", 'status', u.status::text, 'since', " +
      iso_timestamp_sql(R"(coalesce(f."acceptedAt", f."createdAt"))") +
      R"() FROM "Friendship" f
           JOIN "User" u ON u.id = CASE WHEN f."requesterId" = $1 THEN f."addresseeId" ELSE f."requesterId" END
           WHERE f.status::text = 'ACCEPTED' AND (f."requesterId" = $1 OR f."addresseeId" = $1))" +
      not_banned + R"( ORDER BY lower(u."displayName"), u.id)";
  // Pending requests to the user (`mine` the addressee) or from the user (`mine` the requester),
  // joined to the other side.
  auto pending_sql = [&](std::string_view mine, std::string_view other) {
    // The outer "id" is the request's, which the accept, decline and cancel routes take; the
    // user's own id is inside "user". Both column names are pasted into the text, so pass literals
    // only.
    return "SELECT json_build_object('id', f.id, 'user', " + user_card_json_sql("u", false) + ", 'createdAt', " +
           iso_timestamp_sql(R"(f."createdAt")") + R"() FROM "Friendship" f JOIN "User" u ON u.id = f.")" +
           std::string(other) + R"(" WHERE f.status::text = 'PENDING' AND f.")" + std::string(mine) + "\" = $1" +
           not_banned + R"( ORDER BY f."createdAt" DESC)";
  };
  // Incoming means the user is the addressee, so the card shown is the requester's; outgoing swaps
  // the two.
  static const std::string incoming_sql = pending_sql("addresseeId", "requesterId");
  static const std::string outgoing_sql = pending_sql("requesterId", "addresseeId");
  // Lists only blocks made by the user, not those made against him. The ban filter is left off, so
  // a banned user stays listed and can still be unblocked.
  static const std::string blocked_sql = "SELECT json_build_object('user', " + user_card_json_sql("u", false) +
                                         ", 'createdAt', " + iso_timestamp_sql(R"(b."createdAt")") +
                                         R"() FROM "UserBlock" b JOIN "User" u ON u.id = b."blockedId"
                                             WHERE b."blockerId" = $1 ORDER BY b."createdAt" DESC)";
  FriendLists lists;
  // Each list is its own statement, so a change made between two reads can show in the later one
  // only.
  lists.friends = parse_db_json_rows(sql_all(state, friends_sql, {user_id}));
  lists.incoming = parse_db_json_rows(sql_all(state, incoming_sql, {user_id}));
  lists.outgoing = parse_db_json_rows(sql_all(state, outgoing_sql, {user_id}));
  lists.blocked = parse_db_json_rows(sql_all(state, blocked_sql, {user_id}));
  return lists;
}

// Both statements run on the passed session, so the caller's transaction commits the block and the
// end of the friendship together or not at all.
void record_block(pg::Session& tx, const std::string& blocker_id, const std::string& blocked_id) {
  // A repeated block keeps its first creation time, and so its place in the blocked list.
  tx.exec(R"(INSERT INTO "UserBlock" ("blockerId", "blockedId", "createdAt") VALUES ($1, $2, $3::timestamp)
               ON CONFLICT DO NOTHING)",
          {blocker_id, blocked_id, utc_now_millis_text()});
  // No status test: a pending request goes as well as a friendship, whoever sent it. Deleting
  // nothing is fine when the two have no row.
  tx.exec(R"(DELETE FROM "Friendship" WHERE ("requesterId" = $1 AND "addresseeId" = $2)
                                           OR ("requesterId" = $2 AND "addresseeId" = $1))",
          {blocker_id, blocked_id});
}

// Removes one direction only: a block the other user made stays, and the friendship that
// record_block deleted does not come back.
bool delete_block(const AppState& state, const std::string& blocker_id, const std::string& blocked_id) {
  pg::Result deleted = sql_exec(state, R"(DELETE FROM "UserBlock" WHERE "blockerId" = $1 AND "blockedId" = $2)",
                                {blocker_id, blocked_id});
  return deleted.affected() != 0;
}

}  // namespace kovra
