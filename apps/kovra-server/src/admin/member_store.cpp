// The statements about project and organization members: roles, sessions, the channel access
// switch, a member's own permission lists and project bans.
#include "admin/member_store.h"

#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

namespace kovra {

namespace {

// Shared by both overloads of delete_user_sessions, so the pool version and the session version
// always delete the same rows.
constexpr const char* DELETE_USER_SESSIONS_SQL = R"(DELETE FROM "Session" WHERE "userId" = $1)";

}  // namespace

std::optional<MemberRole> load_member_role(const AppState& state, const std::string& project_id,
                                           const std::string& user_id) {
  // Ownership is computed by the query from the project's "ownerId", apart from the role text.
  // Both values come from one statement and so describe the same moment. A co-owner reads as role
  // 'OWNER' with the flag false.
  auto row = sql_one(state,
                     R"(SELECT m.role::text, p."ownerId" = m."userId"
                        FROM "ProjectMember" m JOIN "Project" p ON p.id = m."projectId"
                        WHERE m."projectId" = $1 AND m."userId" = $2)",
                     {project_id, user_id});
  if (!row) return std::nullopt;
  return MemberRole{row->str(0), row->boolean(1)};
}

bool admin_organization_has_member(const AppState& state, const std::string& organization_id,
                                   const std::string& user_id) {
  // Selects a constant because only the existence of the row matters; the answer is whether a row
  // came back.
  return sql_one(state, R"(SELECT 1 FROM "OrganizationMember" WHERE "organizationId" = $1 AND "userId" = $2)",
                 {organization_id, user_id})
      .has_value();
}

std::int64_t delete_user_sessions(const AppState& state, const std::string& user_id) {
  return static_cast<std::int64_t>(sql_exec(state, DELETE_USER_SESSIONS_SQL, {user_id}).affected());
}

// For callers with a session of their own: the deletion then belongs to their transaction, if one
// is open, and is undone with it.
std::int64_t delete_user_sessions(pg::Session& db, const std::string& user_id) {
  return static_cast<std::int64_t>(db.exec(DELETE_USER_SESSIONS_SQL, {user_id}).affected());
}

std::optional<ChannelPlace> find_live_channel_place(const AppState& state, const std::string& channel_id) {
  // A channel reaches its project only through its category, hence the two joins. A deleted
  // channel, a channel of a deleted project and an unknown id all give the same empty result.
  auto channel = sql_one(state,
                         R"(SELECT c."projectId", p."organizationId"
                            FROM "ProjectChannel" ch
                            JOIN "ChannelCategory" c ON c.id = ch."categoryId"
                            JOIN "Project" p ON p.id = c."projectId"
                            WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND p."deletedAt" IS NULL)",
                         {channel_id});
  if (!channel) return std::nullopt;
  return ChannelPlace{channel->str(0), channel->str(1)};
}

void set_channel_view_override(const AppState& state, const std::string& channel_id, const std::string& user_id,
                               bool visible) {
  // The user's override row is read and written by one statement: an existing row is locked by
  // the upsert and its lists taken as they stand once the lock is held, so a change that another
  // request makes to the same row meanwhile is kept. Every channel.view leaves both lists; the
  // switch puts one back at the end of the list it names.
  sql_exec(state,
           R"(INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
              VALUES ($1, $2, 'USER', $3,
                      CASE WHEN $4::boolean THEN ARRAY['channel.view'] ELSE ARRAY[]::text[] END,
                      CASE WHEN $4::boolean THEN ARRAY[]::text[] ELSE ARRAY['channel.view'] END,
                      $5::timestamp)
              ON CONFLICT ("channelId", "targetType", "targetId") DO UPDATE SET
                allow = array_remove("ChannelPermission".allow, 'channel.view')
                        || CASE WHEN $4::boolean THEN ARRAY['channel.view'] ELSE ARRAY[]::text[] END,
                deny = array_remove("ChannelPermission".deny, 'channel.view')
                       || CASE WHEN $4::boolean THEN ARRAY[]::text[] ELSE ARRAY['channel.view'] END,
                "updatedAt" = $5::timestamp)",
           {random_uuid_v4(), channel_id, user_id, visible, utc_now_millis_text()});
}

void set_member_permission_lists(const AppState& state, const std::string& project_id, const std::string& user_id,
                                 const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  // Both lists are replaced as a whole, so an entry that the caller leaves out is lost, and an
  // empty list clears the column. If the member row is gone, the statement changes nothing and
  // reports no error; the row count is not looked at.
  sql_exec(state,
           R"(UPDATE "ProjectMember" SET permissions = $3::text[], "deniedPermissions" = $4::text[]
              WHERE "projectId" = $1 AND "userId" = $2)",
           {project_id, user_id, pg::text_array(allow), pg::text_array(deny)});
}

json::Value list_project_bans(const AppState& state, const std::string& project_id) {
  // The people are fetched by subqueries and not by joins, so a ban whose user row is missing
  // still appears, with null in that place. A join would drop the whole ban from the list.
  static const std::string sql = "SELECT json_build_object('userId', b.\"userId\", 'reason', b.reason, 'createdAt', " +
                                 iso_timestamp_sql(R"(b."createdAt")") + R"(,
         'user', (SELECT json_build_object('id', u.id, 'username', u.username, 'displayName', u."displayName",
                                           'avatarUrl', u."avatarUrl")
                  FROM "User" u WHERE u.id = b."userId"),
         'bannedBy', (SELECT json_build_object('id', x.id, 'displayName', x."displayName")
                      FROM "User" x WHERE x.id = b."bannedById"))
       FROM "ProjectBan" b WHERE b."projectId" = $1
       ORDER BY b."createdAt" DESC)";
  return parse_db_json_rows(sql_all(state, sql, {project_id}));
}

// Deletion is not looked at for channels: a message in a deleted channel still counts, so its
// author can still be found for a ban.
bool has_channel_messages_in_project(const AppState& state, const std::string& project_id, const std::string& user_id) {
  return sql_one(state,
                 R"(SELECT 1 FROM "ChannelMessage" m
                  JOIN "ProjectChannel" ch ON ch.id = m."channelId"
                  JOIN "ChannelCategory" c ON c.id = ch."categoryId"
                  WHERE c."projectId" = $1 AND m."authorId" = $2 LIMIT 1)",
                 {project_id, user_id})
      .has_value();
}

void upsert_project_ban(pg::Session& tx, const std::string& project_id, const std::string& user_id,
                        const std::string& banned_by_id, const std::optional<std::string>& reason) {
  // "createdAt" is not among the updated columns, so banning someone again keeps the time of the
  // first ban, and with it his place in the list, which is sorted by that time. A null reason
  // replaces an earlier one too.
  sql_exec(tx,
           R"(INSERT INTO "ProjectBan" ("projectId", "userId", "bannedById", reason, "createdAt")
              VALUES ($1, $2, $3, $4, $5::timestamp)
              ON CONFLICT ("projectId", "userId") DO UPDATE SET reason = excluded.reason,
                                                               "bannedById" = excluded."bannedById")",
           {project_id, user_id, banned_by_id, reason, utc_now_millis_text()});
}

std::uint64_t delete_project_ban(const AppState& state, const std::string& project_id, const std::string& user_id) {
  // The lease is held in a local variable so that the connection stays ours until the other
  // overload has finished with it.
  pg::Lease lease = sql_lease(state);
  return delete_project_ban(lease, project_id, user_id);
}

std::uint64_t delete_project_ban(pg::Session& tx, const std::string& project_id, const std::string& user_id) {
  // The project and user pair is the conflict key of the upsert above, so at most one row matches,
  // and the count serves as a yes or no.
  return sql_exec(tx, R"(DELETE FROM "ProjectBan" WHERE "projectId" = $1 AND "userId" = $2)", {project_id, user_id})
      .affected();
}

}  // namespace kovra
