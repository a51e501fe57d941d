// Handing a project to a new primary owner and purging it from the recycle bin.
#include "admin/project_changes.h"

#include "access/perm.h"
#include "core/body.h"
#include "stream/emit.h"

namespace kovra {

void move_project_ownership(pg::Session& tx, const std::string& project_id, const std::string& previous_owner_id,
                            const std::string& new_owner_id, const std::optional<std::string>& founder_role_id) {
  const bool changes_hands = previous_owner_id != new_owner_id;
  const char* set_role =
      R"(UPDATE "ProjectMember" SET role = $3::"ProjectRole" WHERE "projectId" = $1 AND "userId" = $2)";
  tx.exec(set_role, {project_id, new_owner_id, "OWNER"});
  if (changes_hands) tx.exec(set_role, {project_id, previous_owner_id, "MEMBER"});
  const std::string now = utc_now_millis_text();
  tx.exec(R"(UPDATE "Project" SET "ownerId" = $2, "updatedAt" = $3::timestamp WHERE id = $1)",
          {project_id, new_owner_id, now});
  if (founder_role_id && changes_hands) {
    tx.exec(R"(DELETE FROM "RoleMember" WHERE "roleId" = $1 AND "userId" = $2)", {*founder_role_id, previous_owner_id});
    tx.exec(R"(INSERT INTO "RoleMember" ("roleId", "userId", "addedAt") VALUES ($1, $2, $3::timestamp)
               ON CONFLICT DO NOTHING)",
            {*founder_role_id, new_owner_id, now});
  }
}

void purge_deleted_project(const AppState& state, const std::string& project_id, const std::string& name,
                           const std::string& slug) {
  // Read before the delete, which takes the member rows with it.
  std::vector<std::string> members;
  for (const auto& row :
       sql_all(state, R"(SELECT "userId" FROM "ProjectMember" WHERE "projectId" = $1)", {project_id})) {
    members.push_back(row.str(0));
  }
  sql_exec(state, R"(DELETE FROM "Project" WHERE id = $1)", {project_id});
  emit_to_users(state, members, events::project_purged(project_id, name, slug));
}

}  // namespace kovra
