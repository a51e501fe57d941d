// The end of a project membership, shared by leaving, removal, the access switch and banning.
#include "community/membership.h"

#include "access/perm.h"
#include "calls/calls.h"
#include "core/body.h"
#include "groups/group_store.h"
#include "stream/emit.h"

namespace kovra {

namespace {

struct RemainingGroup {
  json::Value group;
  std::vector<std::string> member_ids;
};

// The group as the remaining members see it after the removal, or none when it is gone. Read with
// the removed user as the viewer, who has no read mark left: "lastReadAt" comes out null.
std::optional<RemainingGroup> read_remaining_group(const AppState& state, const std::string& group_id,
                                                   const std::string& removed_user_id) {
  static const std::string sql =
      "SELECT " + chat_group_json_sql(false) +
      R"(, to_json(ARRAY(SELECT gm."userId" FROM "ChatGroupMember" gm WHERE gm."groupId" = g.id))::text
         FROM "ChatGroup" g WHERE g.id = $2)";
  auto row = sql_one(state, sql, {removed_user_id, group_id});
  if (!row) return std::nullopt;
  RemainingGroup out;
  out.group = parse_db_json(row->text(0));
  out.group.erase("home");
  out.member_ids = parse_json_text_array(row->text(1));
  return out;
}

}  // namespace

void remove_project_member(const AppState& state, const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id, bool banned) {
  std::vector<std::string> group_ids;
  for (const auto& row : sql_all(state,
                                 R"(SELECT gm."groupId" FROM "ChatGroupMember" gm
                                    JOIN "ChatGroup" g ON g.id = gm."groupId"
                                    WHERE g."projectId" = $1 AND gm."userId" = $2)",
                                 {project_id, user_id})) {
    group_ids.push_back(row.str(0));
  }

  sql_transaction(state, [&](pg::Transaction& tx) {
    const pg::Params params{project_id, user_id};
    tx.exec(R"(DELETE FROM "ChatGroupMember" WHERE "userId" = $2
                 AND "groupId" IN (SELECT id FROM "ChatGroup" WHERE "projectId" = $1))",
            params);
    tx.exec(R"(DELETE FROM "RoleMember" WHERE "userId" = $2
                 AND "roleId" IN (SELECT id FROM "Role" WHERE "projectId" = $1))",
            params);
    tx.exec(R"(DELETE FROM "UserGroupMember" WHERE "userId" = $2
                 AND "groupId" IN (SELECT id FROM "UserGroup" WHERE "projectId" = $1))",
            params);
    tx.exec(R"(DELETE FROM "ProjectMember" WHERE "projectId" = $1 AND "userId" = $2)", params);
  });

  for (const auto& group_id : group_ids) {
    remove_user_from_group_call(state, group_id, user_id);
    emit_to_users(state, {user_id}, events::group_left(group_id));
    if (auto rest = read_remaining_group(state, group_id, user_id)) {
      emit_to_users(state, rest->member_ids, events::group_updated(std::move(rest->group)));
    }
  }

  emit_to_users(state, {user_id}, events::project_removed(organization_id, project_id, banned));
  emit_to_users(state, {user_id}, events::project_permissions(organization_id, project_id, false));
  emit_to_project(state, organization_id, project_id,
                  events::project_member_removed(organization_id, project_id, user_id, banned));
  emit_to_project(state, organization_id, project_id,
                  events::organization_member_removed(organization_id, project_id, user_id, banned));
  emit_to_project(state, organization_id, project_id, events::project_members(project_id));
}

}  // namespace kovra
