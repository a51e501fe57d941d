// The statements of the chat groups of calls: a group call's group and notice, and a voice
// channel's call group.
#include "calls/call_group_store.h"

#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

#include <string_view>

namespace kovra {

// Holds the SQL for the chat groups that calls use, with ids and texts bound as parameters.
// Functions that take `state` run on its database handle, while those that take `tx` run on the
// caller's session and so belong to its transaction. For a voice channel, the caller first takes
// the channel's lock and looks for a group, then inserts a group with its members or adds a user
// to the one found. The JSON readers build the clients' form inside the database and parse the
// returned text.
std::optional<GroupForCall> read_call_group(const AppState& state, const std::string& group_id,
                                            const std::string& organization_id, const std::string& user_id) {
  // Organization and membership are both conditions of the query, so an unknown group, a group of
  // another organization and a group the user is not in all give the same empty result. Members
  // come in ctid order, which an update of a member row can change, so the order does not prove
  // who joined first.
  auto row = state.db->fetch_optional(
      R"(SELECT g."projectId", g.home,
                  (SELECT coalesce(json_agg(m."userId" ORDER BY m.ctid), '[]'::json) FROM "ChatGroupMember" m
                   WHERE m."groupId" = g.id)::text
           FROM "ChatGroup" g
           WHERE g.id = $1 AND g."organizationId" = $2
             AND EXISTS (SELECT 1 FROM "ChatGroupMember" me WHERE me."groupId" = g.id AND me."userId" = $3))",
      {group_id, organization_id, user_id});
  if (!row) return std::nullopt;
  // The boolean arrives as the text "t" or "f", and a NULL project stays an empty optional.
  return GroupForCall{row->opt(0), row->text(1) == "t", parse_json_text_array(row->text(2))};
}

std::optional<std::string> read_call_group_link(const AppState& state, const std::string& group_id,
                                                CallGroupLink link) {
  // A column name cannot be a bound parameter, so it is filled into the text. Only the two fixed
  // names below are used, each text is built once, and the group id stays bound.
  static constexpr std::string_view sql = R"(SELECT {link} FROM "ChatGroup" WHERE id = $1)";
  static const std::string project_sql = fill_sql(sql, {{"{link}", R"("projectId")"}});
  static const std::string channel_sql = fill_sql(sql, {{"{link}", R"("channelId")"}});
  if (auto row = state.db->fetch_optional(link == CallGroupLink::project ? project_sql : channel_sql, {group_id}))
    return row->opt(0);
  // A row with a NULL link gives the same empty result as a missing row, so callers cannot use
  // this to test whether the group exists.
  return std::nullopt;
}

// Makes no check of who asks and promises no order. An unknown group gives an empty list.
std::vector<std::string> call_group_member_ids(const AppState& state, const std::string& group_id) {
  std::vector<std::string> members;
  for (const auto& row :
       state.db->fetch_all(R"(SELECT "userId" FROM "ChatGroupMember" WHERE "groupId" = $1)", {group_id}))
    members.push_back(row.str(0));
  return members;
}

std::vector<std::pair<std::string, std::optional<std::string>>> chat_group_read_marks(const AppState& state,
                                                                                      const std::string& group_id) {
  // The time column is wrapped in an SQL expression built at run time, so the statement is put
  // together on the first call and kept.
  static const std::string sql =
      R"(SELECT "userId", )" + iso_timestamp_sql(R"("lastReadAt")") + R"( FROM "ChatGroupMember" WHERE "groupId" = $1)";
  std::vector<std::pair<std::string, std::optional<std::string>>> marks;
  for (const auto& row : state.db->fetch_all(sql, {group_id})) marks.emplace_back(row.str(0), row.opt(1));
  return marks;
}

void insert_call_notice(const AppState& state, const std::string& id, const std::string& group_id,
                        const std::string& caller, const std::string& content) {
  // The time is bound as text and cast in the statement, so "createdAt" follows this server's
  // clock and not the database's.
  state.db->exec(R"(INSERT INTO "ChatGroupMessage" (id, "groupId", "authorId", content, kind, "createdAt")
                          VALUES ($1, $2, $3, $4, 'SYSTEM', $5::timestamp))",
                 {id, group_id, caller, content, utc_now_millis_text()});
}

std::optional<json::Value> read_call_notice_json(const AppState& state, const std::string& id) {
  // The inner join to "User" means that a notice whose author row is gone reads as none, just like
  // a deleted notice.
  static const std::string notice_sql = "SELECT json_build_object('id', m.id, 'content', m.content, 'kind', m.kind, "
                                        "'createdAt', " +
                                        iso_timestamp_sql(R"(m."createdAt")") + ", 'editedAt', " +
                                        iso_timestamp_sql(R"(m."editedAt")") + ", 'author', " +
                                        message_author_object_sql("u") +
                                        R"()::text FROM "ChatGroupMessage" m JOIN "User" u ON u.id = m."authorId"
                                           WHERE m.id = $1)";
  if (auto row = state.db->fetch_optional(notice_sql, {id})) return parse_db_json(row->text(0));
  return std::nullopt;
}

void lock_channel_call_group(pg::Session& tx, const std::string& channel_id) {
  // A row lock cannot cover a group that does not exist yet, so the lock is on a pair of hashes: a
  // fixed name for this purpose and the channel id. It is released when the transaction ends. Two
  // channels whose ids hash alike merely wait for each other.
  tx.exec(R"(SELECT pg_advisory_xact_lock(hashtext('channel-call-group'), hashtext($1)))", {channel_id});
}

std::optional<std::string> find_channel_call_group(pg::Session& tx, const std::string& organization_id,
                                                   const std::string& channel_id) {
  // An empty result stays true up to the insert only while the channel's lock is held. Without it,
  // two transactions could both find nothing and both create a group.
  if (auto row =
          tx.fetch_optional(R"(SELECT id FROM "ChatGroup" WHERE "organizationId" = $1 AND "channelId" = $2 LIMIT 1)",
                            {organization_id, channel_id}))
    return row->str(0);
  return std::nullopt;
}

void insert_channel_call_group(pg::Session& tx, const std::string& group_id, const std::string& organization_id,
                               const std::string& name, const std::string& starter, const std::string& channel_id,
                               const std::string& project_id, const std::string& now) {
  // $7 is used twice, so a new group starts with equal creation and update times.
  tx.exec(R"(INSERT INTO "ChatGroup" (id, "organizationId", name, "createdById", "channelId", "projectId",
                                                "createdAt", "updatedAt")
                       VALUES ($1, $2, $3, $4, $5, $6, $7::timestamp, $7::timestamp))",
          {group_id, organization_id, name, starter, channel_id, project_id, now});
}

void insert_channel_call_group_member(pg::Session& tx, const std::string& group_id, const std::string& user_id,
                                      const std::string& now) {
  // There is no conflict clause here, so a row that breaks a unique constraint fails the statement
  // and with it the caller's whole transaction. Use add_channel_call_group_member when the user
  // may already be a member.
  tx.exec(R"(INSERT INTO "ChatGroupMember" (id, "groupId", "userId", "createdAt")
                         VALUES ($1, $2, $3, $4::timestamp))",
          {random_uuid_v4(), group_id, user_id, now});
}

void add_channel_call_group_member(pg::Session& tx, const std::string& group_id, const std::string& user_id,
                                   const std::string& now) {
  // The id is freshly generated, so skipping an existing member rests on a unique constraint over
  // group and user. The row already there keeps its id and creation time.
  tx.exec(R"(INSERT INTO "ChatGroupMember" (id, "groupId", "userId", "createdAt")
                          VALUES ($1, $2, $3, $4::timestamp) ON CONFLICT DO NOTHING)",
          {random_uuid_v4(), group_id, user_id, now});
}

std::optional<json::Value> read_channel_call_group_json(const AppState& state, const std::string& group_id) {
  // The read mark, unread count and last message are constants, so the same JSON can go to each
  // member. json_agg gives NULL over no rows, and coalesce turns that into an empty array.
  static const std::string group_sql =
      R"(SELECT json_build_object('id', g.id, 'name', g.name, 'channelId', g."channelId",
      'projectId', g."projectId", 'createdById', g."createdById", 'updatedAt', )" +
      iso_timestamp_sql(R"(g."updatedAt")") + R"(,
      'members', coalesce((SELECT json_agg(json_build_object('id', u.id, 'username', u.username,
                                                             'displayName', u."displayName", 'status', u.status::text)
                                           ORDER BY m.ctid)
                           FROM "ChatGroupMember" m JOIN "User" u ON u.id = m."userId" WHERE m."groupId" = g.id),
                          '[]'::json),
      'lastReadAt', NULL, 'unread', 0, 'lastMessage', NULL)::text FROM "ChatGroup" g WHERE g.id = $1)";
  if (auto row = state.db->fetch_optional(group_sql, {group_id})) return parse_db_json(row->text(0));
  return std::nullopt;
}

}  // namespace kovra
