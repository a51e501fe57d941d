// The statements of a channel's permission overrides and of the override view's target lists.
#include "channel_permissions/override_store.h"

#include "core/ids.h"
#include "core/sql.h"

#include <utility>

namespace kovra {

// A channel reaches its project only through its category, so the ids are checked along that
// chain. Three ids that each exist but do not belong together give no row, and so false, just as
// an unknown or deleted channel does.
bool is_project_channel(const AppState& state, const std::string& organization_id, const std::string& project_id,
                        const std::string& channel_id) {
  auto row = sql_one(state,
                     R"(SELECT 1 FROM "ProjectChannel" ch
         JOIN "ChannelCategory" c ON c.id = ch."categoryId"
         JOIN "Project" p ON p.id = c."projectId"
         WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND c."projectId" = $2 AND p."organizationId" = $3
         LIMIT 1)",
                     {channel_id, project_id, organization_id});
  return row.has_value();
}

std::vector<StoredOverride> list_channel_overrides(const AppState& state, const std::string& channel_id) {
  std::vector<StoredOverride> out;
  // The two array columns are turned into JSON text by the database so that parse_json_text_array
  // can read them. Values are taken by position, so the SELECT order must match the indexes 0 to 3
  // below.
  for (const auto& row : sql_all(state,
                                 R"(SELECT "targetType", "targetId", to_json(allow)::text, to_json(deny)::text
              FROM "ChannelPermission" WHERE "channelId" = $1 ORDER BY "updatedAt" ASC)",
                                 {channel_id})) {
    out.push_back(
        StoredOverride{row.str(0), row.str(1), parse_json_text_array(row.text(2)), parse_json_text_array(row.text(3))});
  }
  return out;
}

// The database builds one JSON object per row, so the key names in the statement are the ones the
// caller receives. Descending order on a boolean puts true first in PostgreSQL, which brings the
// everyone roles to the top.
json::Value list_override_roles(const AppState& state, const std::string& project_id) {
  return parse_db_json_rows(sql_all(
      state,
      R"(SELECT json_build_object('id', id, 'handle', handle, 'name', name, 'color', color, 'everyone', everyone)
         FROM "Role" WHERE "projectId" = $1 AND founder = false ORDER BY everyone DESC, handle ASC)",
      {project_id}));
}

// The members are counted in a subquery for each group rather than by a join, so a group without
// members stays in the list with a "memberCount" of 0.
json::Value list_override_groups(const AppState& state, const std::string& project_id) {
  return parse_db_json_rows(
      sql_all(state,
              R"(SELECT json_build_object('id', g.id, 'handle', g.handle, 'name', g.name, 'color', g.color,
           'memberCount', (SELECT count(*) FROM "UserGroupMember" x WHERE x."groupId" = g.id))
         FROM "UserGroup" g WHERE g."projectId" = $1 ORDER BY g.handle ASC)",
              {project_id}));
}

// "owner" comes from the role on the member row, not from the project's "ownerId". The second sort
// key keeps the order stable when two members share a "joinedAt".
json::Value list_override_members(const AppState& state, const std::string& project_id) {
  return parse_db_json_rows(
      sql_all(state,
              R"(SELECT json_build_object('id', u.id, 'username', u.username, 'displayName', u."displayName",
           'avatarUrl', u."avatarUrl", 'owner', m.role = 'OWNER')
         FROM "ProjectMember" m JOIN "User" u ON u.id = m."userId"
         WHERE m."projectId" = $1 ORDER BY m."joinedAt" ASC, u.id ASC)",
              {project_id}));
}

// The role id and the project id are matched together, so a role of another project gives false,
// the same as one that does not exist.
bool is_overridable_role(const AppState& state, const std::string& role_id, const std::string& project_id) {
  return sql_one(state, R"(SELECT 1 FROM "Role" WHERE id = $1 AND "projectId" = $2 AND founder = false)",
                 {role_id, project_id})
      .has_value();
}

bool has_member_row(const AppState& state, const std::string& user_id, const std::string& project_id) {
  return sql_one(state, R"(SELECT 1 FROM "ProjectMember" WHERE "userId" = $1 AND "projectId" = $2)",
                 {user_id, project_id})
      .has_value();
}

// A missing row is no error: the statement then deletes nothing, and the caller is not told which
// case it was.
void delete_override(const AppState& state, const std::string& channel_id, const std::string& target_type,
                     const std::string& target_id) {
  sql_exec(state, R"(DELETE FROM "ChannelPermission" WHERE "channelId" = $1 AND "targetType" = $2 AND "targetId" = $3)",
           {channel_id, target_type, target_id});
}

std::optional<std::pair<std::string, std::string>> upsert_override(const AppState& state, const std::string& channel_id,
                                                                   const std::string& target_type,
                                                                   const std::string& target_id,
                                                                   const std::vector<std::string>& allow,
                                                                   const std::vector<std::string>& deny) {
  // One statement covers both cases, and ON CONFLICT needs a unique index on exactly these three
  // columns. A row that is already there keeps its id; the new UUID counts only for an insert. The
  // lists are replaced, not merged: stored allow [a] written with [b] becomes [b]. The fresh
  // "updatedAt" also moves the override towards the end of list_channel_overrides.
  auto row =
      sql_one(state,
              R"(INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
         VALUES ($1, $2, $3, $4, $5::text[], $6::text[], $7::timestamp)
         ON CONFLICT ("channelId", "targetType", "targetId")
         DO UPDATE SET allow = EXCLUDED.allow, deny = EXCLUDED.deny, "updatedAt" = EXCLUDED."updatedAt"
         RETURNING "targetType", "targetId")",
              {random_uuid_v4(), channel_id, target_type, target_id, pg::text_array(allow), pg::text_array(deny),
               utc_now_millis_text()});
  if (!row) return std::nullopt;
  return std::pair{row->str(0), row->str(1)};
}

}  // namespace kovra
