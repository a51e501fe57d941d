// The statements of user groups: their JSON, creation, role links and members.
#include "user_groups/user_group_store.h"

#include "core/sql.h"

namespace kovra {

// Runs the SQL behind user groups: reading one group or all groups of a project as JSON, checking
// names and links, creating a group and adding members. PostgreSQL builds each group's whole JSON
// object, so the C++ side only parses text. The expression here refers to the alias `g`, so a
// statement that splices it in has to select from "UserGroup" g, as the find and list queries do.
// json_agg gives NULL over no rows, hence the COALESCE to an empty array for roles and members.
const char* const USER_GROUP_JSON_SQL =
    R"(json_build_object('id', g.id, 'handle', g.handle, 'name', g.name, 'description', g.description,
         'color', g.color,
         'createdAt', to_char(g."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'updatedAt', to_char(g."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'roles', COALESCE((SELECT json_agg(json_build_object('id', r.id, 'handle', r.handle, 'name', r.name,
                              'color', r.color))
                            FROM "RoleGroup" rg JOIN "Role" r ON r.id = rg."roleId"
                            WHERE rg."groupId" = g.id), '[]'::json),
         'createdBy', (SELECT json_build_object('id', cu.id, 'displayName', cu."displayName")
                       FROM "User" cu WHERE cu.id = g."createdById"),
         'members', COALESCE((SELECT json_agg(json_build_object('id', u.id, 'username', u.username,
                                'displayName', u."displayName", 'avatarUrl', u."avatarUrl", 'status', u.status)
                              ORDER BY gm."addedAt")
                              FROM "UserGroupMember" gm JOIN "User" u ON u.id = gm."userId"
                              WHERE gm."groupId" = g.id), '[]'::json)))";

std::optional<LoadedLabelled> find_user_group(const AppState& state, const std::string& project_id,
                                              const std::string& group_id) {
  // Joined once, on the first call, then reused. The handle is selected beside the JSON as column
  // 1, so it is read without looking inside the parsed object.
  static const std::string sql = join_sql(
      {"SELECT ", USER_GROUP_JSON_SQL, R"(, g.handle FROM "UserGroup" g WHERE g.id = $1 AND g."projectId" = $2)"});
  auto row = sql_one(state, sql, {group_id, project_id});
  if (!row) return std::nullopt;
  LoadedLabelled group;
  group.json = parse_db_json(row->text(0));
  group.handle = row->str(1);
  return group;
}

json::Value list_user_group_json(const AppState& state, const std::string& project_id) {
  static const std::string sql = join_sql(
      {"SELECT ", USER_GROUP_JSON_SQL, R"( FROM "UserGroup" g WHERE g."projectId" = $1 ORDER BY g.handle ASC)"});
  return parse_db_json_rows(sql_all(state, sql, {project_id}));
}

bool is_member_username(const AppState& state, const std::string& project_id, const std::string& handle) {
  // The join keeps the match inside the project: a user of the same name who has no member row
  // there does not count.
  return sql_one(state,
                 R"(SELECT 1 FROM "User" u JOIN "ProjectMember" pm ON pm."userId" = u.id AND pm."projectId" = $1
             WHERE lower(u.username) = lower($2) LIMIT 1)",
                 {project_id, handle})
      .has_value();
}

bool insert_user_group(const AppState& state, const NewLabelled& group) {
  // The unique constraint decides whether the handle is free, so two requests creating the same
  // handle at once cannot both succeed, as they could with a SELECT before the INSERT. $9 fills
  // both timestamps, so a new group starts with createdAt equal to updatedAt.
  return sql_call_unless_taken({"UserGroup_projectId_handle_key"}, [&] {
    state.db->exec(
        R"(INSERT INTO "UserGroup" (id, "organizationId", "projectId", handle, name, description, color, "createdById",
                                  "createdAt", "updatedAt")
         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::timestamp, $9::timestamp))",
        {group.id, group.organization_id, group.project_id, group.handle, group.name, group.description, group.color,
         group.created_by, utc_now_millis_text()});
  });
}

bool group_has_roles(const AppState& state, const std::string& group_id) {
  return sql_one(state, R"(SELECT 1 FROM "RoleGroup" WHERE "groupId" = $1 LIMIT 1)", {group_id}).has_value();
}

std::vector<std::string> project_members_among(const AppState& state, const std::string& project_id,
                                               const std::vector<std::string>& user_ids) {
  std::vector<std::string> kept;
  // ANY tests each member row once, so an id listed twice does not double its row, and an empty
  // list keeps nothing. Ids without a member row drop out silently.
  for (const auto& row :
       sql_all(state, R"(SELECT "userId" FROM "ProjectMember" WHERE "projectId" = $1 AND "userId" = ANY($2::text[]))",
               {project_id, pg::text_array(user_ids)})) {
    kept.push_back(row.str(0));
  }
  return kept;
}

bool insert_group_members(const AppState& state, const std::string& group_id,
                          const std::vector<std::string>& user_ids) {
  try {
    // One statement inserts the whole list, so a failing id undoes the others too. ON CONFLICT
    // also absorbs an id repeated within the list. The added rows share one addedAt, so the
    // members' order in the JSON is not fixed among them.
    state.db->exec(R"(INSERT INTO "UserGroupMember" ("groupId", "userId", "addedAt")
                      SELECT $1, u, $3::timestamp FROM unnest($2::text[]) AS u
                      ON CONFLICT DO NOTHING)",
                   {group_id, pg::text_array(user_ids), utc_now_millis_text()});
    return true;
  } catch (const pg::Error& e) {
    // Only a missing referenced row is an expected outcome; other database errors go on as an
    // internal error.
    if (e.foreign_key_violation()) return false;
    throw internal_error(e);
  }
}

}  // namespace kovra
