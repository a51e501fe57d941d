// Statements of the activity feed: its JSON, mentions, the writer, the feed and its read marks.
#include "projects/activity_store.h"

#include "core/ids.h"
#include "core/sql.h"

#include <unordered_set>

namespace kovra {

// Expects the row under the alias a, which both a table alias and a WITH name can supply. The "Z"
// is literal text and to_char converts no zone, so the columns must hold UTC, as
// utc_now_millis_text supplies. An unread entry gives a null readAt, and an actor without a "User"
// row gives a null actor.
const char* const ACTIVITY_JSON_SQL =
    R"(json_build_object('id', a.id, 'organizationId', a."organizationId", 'userId', a."userId",
         'actorId', a."actorId", 'kind', a.kind, 'projectId', a."projectId", 'channelId', a."channelId",
         'channelName', a."channelName", 'groupId', a."groupId", 'groupName', a."groupName",
         'boardId', a."boardId", 'taskId', a."taskId", 'documentId', a."documentId",
         'messageId', a."messageId", 'parentId', a."parentId", 'emoji', a.emoji, 'preview', a.preview,
         'readAt', to_char(a."readAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'createdAt', to_char(a."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'actor', (SELECT json_build_object('id', u.id, 'username', u.username, 'displayName', u."displayName")
                   FROM "User" u WHERE u.id = a."actorId")))";

// The outer parentheses keep the OR together when the text is appended after an AND. Membership is
// tested for the row's own recipient, so the fragment needs no parameter and doesn't disturb the
// numbering of the statement around it.
const char* const ACTIVITY_VISIBLE_SQL =
    R"((a."projectId" IS NULL OR EXISTS (
          SELECT 1 FROM "ProjectMember" vm JOIN "Project" vp ON vp.id = vm."projectId"
          WHERE vm."projectId" = a."projectId" AND vm."userId" = a."userId" AND vp."deletedAt" IS NULL)))";

std::vector<std::string> find_mentioned_users(const AppState& state, const std::string& organization_id,
                                              const std::string& project_id, const std::vector<std::string>& handles) {
  std::vector<std::string> out;
  const std::string list = pg::text_array(handles);
  // One lease serves both statements, so the call doesn't go back to the pool between them.
  pg::Lease db = sql_lease(state);
  std::unordered_set<std::string> seen;
  // Joining "Project" ties the project to the organization in $1, so a project id from another
  // organization matches nobody. Both statements number their parameters alike: organization,
  // handles, project.
  for (const auto& row : sql_all(db,
                                 R"(SELECT m."userId" FROM "ProjectMember" m
              JOIN "User" u ON u.id = m."userId"
              JOIN "Project" p ON p.id = m."projectId"
              WHERE m."projectId" = $3 AND p."organizationId" = $1 AND lower(u.username) = ANY($2::text[]))",
                                 {organization_id, list, project_id})) {
    if (seen.insert(row.str(0)).second) out.push_back(row.str(0));
  }
  for (const auto& row :
       sql_all(db,
               R"(SELECT gm."userId" FROM "UserGroupMember" gm JOIN "UserGroup" g ON g.id = gm."groupId"
              WHERE g."organizationId" = $1 AND g."projectId" = $3 AND g.handle = ANY($2::text[]))",
               {organization_id, list, project_id})) {
    // The set is shared with the loop above, so a member mentioned by name and again through a
    // group, or through two groups, appears once, at the first position found.
    if (seen.insert(row.str(0)).second) out.push_back(row.str(0));
  }
  return out;
}

std::optional<json::Value> insert_activity(const AppState& state, const NewActivity& r, const std::string& preview) {
  // Built once, on the first call. The inserted row is returned under the name a, which lets
  // ACTIVITY_JSON_SQL read it in the same statement, with no second query for the new row.
  static const std::string sql = join_sql({
      R"(WITH a AS (
           INSERT INTO "Activity" (id, "organizationId", "userId", "actorId", kind, preview, "projectId", "channelId",
             "channelName", "groupId", "groupName", "boardId", "taskId", "documentId", "messageId", "parentId", emoji,
             "createdAt")
           VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18::timestamp)
           RETURNING *)
         SELECT )",
      ACTIVITY_JSON_SQL, " FROM a"});
  // The values must follow the order of $1 to $18. The id and creation time are made here, and the
  // text stored is the preview argument, not r.preview, which may be far longer.
  auto row = state.db->fetch_optional(sql, {random_uuid_v4(), r.organization_id, r.user_id, r.actor_id, r.kind, preview,
                                            r.project_id, r.channel_id, r.channel_name, r.group_id, r.group_name,
                                            r.board_id, r.task_id, r.document_id, r.message_id, r.parent_id, r.emoji,
                                            utc_now_millis_text()});
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

json::Value list_activity_items(const AppState& state, const std::string& organization_id, const std::string& user_id,
                                std::int64_t limit) {
  // Visibility is part of the WHERE clause, so it applies before LIMIT: entries of a deleted or
  // left project don't use up places on the page.
  static const std::string items_sql = join_sql({"SELECT ", ACTIVITY_JSON_SQL, R"( FROM "Activity" a
      WHERE a."organizationId" = $1 AND a."userId" = $2 AND )",
                                                 ACTIVITY_VISIBLE_SQL, R"(
      ORDER BY a."createdAt" DESC LIMIT $3::bigint)"});
  return parse_db_json_rows(sql_all(state, items_sql, {organization_id, user_id, limit}));
}

std::int64_t count_unread_activity(const AppState& state, const std::string& organization_id,
                                   const std::string& user_id) {
  // Uses the same visibility condition as the list, so the count leaves out unread entries that
  // the feed would not show.
  static const std::string unread_sql = join_sql({R"(SELECT count(*) FROM "Activity" a
      WHERE a."organizationId" = $1 AND a."userId" = $2 AND a."readAt" IS NULL AND )",
                                                  ACTIVITY_VISIBLE_SQL});
  auto unread = sql_one(state, unread_sql, {organization_id, user_id});
  return unread ? unread->i64(0) : 0;
}

void set_all_activity_read(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  // The test for a null readAt keeps the original read time of entries already read. Visibility
  // isn't tested, so hidden entries are marked too and won't come back as unread if the user
  // rejoins the project.
  sql_exec(state, R"(UPDATE "Activity" SET "readAt" = $3::timestamp(3)
                    WHERE "organizationId" = $1 AND "userId" = $2 AND "readAt" IS NULL)",
           {organization_id, user_id, utc_now_millis_text()});
}

void set_activity_read(const AppState& state, const std::string& activity_id, const std::string& user_id) {
  // The "userId" condition is what confines the change to the recipient's own entry. Without a
  // null test on readAt, marking an entry again moves its read time forward.
  sql_exec(state, R"(UPDATE "Activity" SET "readAt" = $3::timestamp(3) WHERE id = $1 AND "userId" = $2)",
           {activity_id, user_id, utc_now_millis_text()});
}

}  // namespace kovra
