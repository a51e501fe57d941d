// The statements about whole organizations and projects: the organization's name, the recycle
// bin, purges and the hand-over of a project to a new primary owner.
#include "admin/project_store.h"

#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

namespace kovra {

// Runs the SQL for renaming an organization, listing and purging deleted projects, and changing a
// project's owner. Functions that take AppState run their statements directly, while those that
// take a session work inside the caller's transaction and leave the commit to it. A purge calls
// lock_project_in_bin, then list_project_member_ids, then delete_project_row; a hand-over takes
// lock_project_owner_id before move_project_ownership, and the row lock keeps the state just read
// true until the transaction ends.
std::optional<json::Value> rename_organization(const AppState& state, const std::string& organization_id,
                                               const std::string& name) {
  auto row = sql_one(state,
                     R"(UPDATE "Organization" SET name = $2, "updatedAt" = $3::timestamp WHERE id = $1
                        RETURNING json_build_object('id', id, 'name', name, 'slug', slug))",
                     {organization_id, name, utc_now_millis_text()});
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

// Two notions of owner meet here: the filter goes by the 'OWNER' member role, while the name shown
// comes from "ownerId". A missing user or an empty display name both end as '—', because nullif
// turns '' into null before coalesce.
json::Value list_trashed_projects(const AppState& state, const std::string& organization_id, const std::string& user_id,
                                  bool organization_owner) {
  static const std::string sql = "SELECT json_build_object('id', p.id, 'name', p.name, 'slug', p.slug, 'deletedAt', " +
                                 iso_timestamp_sql(R"(p."deletedAt")") + ", 'purgeAt', " +
                                 iso_timestamp_sql(R"(p."purgeAt")") + ", 'createdAt', " +
                                 iso_timestamp_sql(R"(p."createdAt")") + R"(,
         'owner', coalesce(nullif((SELECT u."displayName" FROM "User" u WHERE u.id = p."ownerId"), ''), '—'),
         'categories', (SELECT count(*) FROM "ChannelCategory" c WHERE c."projectId" = p.id),
         'members', (SELECT count(*) FROM "ProjectMember" m WHERE m."projectId" = p.id))
       FROM "Project" p
       WHERE p."organizationId" = $1 AND p."deletedAt" IS NOT NULL
         AND ($3::boolean OR EXISTS (SELECT 1 FROM "ProjectMember" m
                                     WHERE m."projectId" = p.id AND m."userId" = $2 AND m.role = 'OWNER'))
       ORDER BY p."deletedAt" DESC)";
  return parse_db_json_rows(sql_all(state, sql, {organization_id, user_id, organization_owner}));
}

// Takes no lock, so the answer can be stale by the time of the delete; purge_deleted_project asks
// again under a lock. A project of another organization gives none, just like an unknown id.
std::optional<PurgeTarget> find_purge_target(const AppState& state, const std::string& project_id,
                                             const std::string& organization_id, const std::string& user_id) {
  auto project = sql_one(state,
                         R"(SELECT p.name, p.slug, p."deletedAt" IS NOT NULL,
                                   EXISTS (SELECT 1 FROM "ProjectMember" m
                                           WHERE m."projectId" = p.id AND m."userId" = $3 AND m.role = 'OWNER')
                            FROM "Project" p WHERE p.id = $1 AND p."organizationId" = $2)",
                         {project_id, organization_id, user_id});
  if (!project) return std::nullopt;
  return PurgeTarget{project->str(0), project->str(1), project->boolean(2), project->boolean(3)};
}

// Leases a connection and hands it to the session overload, so both share one query.
std::vector<std::string> list_project_member_ids(const AppState& state, const std::string& project_id) {
  pg::Lease lease = sql_lease(state);
  return list_project_member_ids(lease, project_id);
}

std::vector<std::string> list_project_member_ids(pg::Session& tx, const std::string& project_id) {
  std::vector<std::string> ids;
  for (const auto& row : sql_all(tx, R"(SELECT "userId" FROM "ProjectMember" WHERE "projectId" = $1)", {project_id})) {
    ids.push_back(row.str(0));
  }
  return ids;
}

// The three results map to the purge's answers: none becomes 404, false (not deleted) becomes 409,
// true lets it go on. FOR UPDATE makes a concurrent restore wait.
std::optional<bool> lock_project_in_bin(pg::Session& tx, const std::string& project_id) {
  auto row = sql_one(tx, R"(SELECT "deletedAt" IS NOT NULL FROM "Project" WHERE id = $1 FOR UPDATE)", {project_id});
  if (!row) return std::nullopt;
  return row->boolean(0);
}

// Doesn't look at "deletedAt" itself, so the caller must have checked it under the lock.
void delete_project_row(pg::Session& tx, const std::string& project_id) {
  sql_exec(tx, R"(DELETE FROM "Project" WHERE id = $1)", {project_id});
}

std::optional<std::string> find_founder_role_id(const AppState& state, const std::string& project_id) {
  auto founder =
      sql_one(state, R"(SELECT id FROM "Role" WHERE "projectId" = $1 AND founder = true LIMIT 1)", {project_id});
  return founder ? founder->opt(0) : std::nullopt;
}

std::optional<std::string> lock_project_owner_id(pg::Session& tx, const std::string& project_id) {
  auto row = sql_one(tx, R"(SELECT "ownerId" FROM "Project" WHERE id = $1 FOR UPDATE)", {project_id});
  return row ? row->opt(0) : std::nullopt;
}

bool move_project_ownership(pg::Session& tx, const std::string& project_id, const std::string& previous_owner_id,
                            const std::string& new_owner_id, const std::optional<std::string>& founder_role_id) {
  const bool changes_hands = previous_owner_id != new_owner_id;
  const char* set_role =
      R"(UPDATE "ProjectMember" SET role = $3::"ProjectRole" WHERE "projectId" = $1 AND "userId" = $2)";
  // The new owner's row comes first because its count decides the result: at zero the function
  // returns before anything has been written.
  if (tx.exec(set_role, {project_id, new_owner_id, "OWNER"}).affected() == 0) return false;
  // Without this condition, handing a project to its present owner would set him to 'OWNER' and at
  // once back to 'MEMBER'.
  if (changes_hands) tx.exec(set_role, {project_id, previous_owner_id, "MEMBER"});
  const std::string now = utc_now_millis_text();
  tx.exec(R"(UPDATE "Project" SET "ownerId" = $2, "updatedAt" = $3::timestamp WHERE id = $1)",
          {project_id, new_owner_id, now});
  if (founder_role_id && changes_hands) {
    tx.exec(R"(DELETE FROM "RoleMember" WHERE "roleId" = $1 AND "userId" = $2)", {*founder_role_id, previous_owner_id});
    // On conflict the existing row stays, with its earlier "addedAt".
    tx.exec(R"(INSERT INTO "RoleMember" ("roleId", "userId", "addedAt") VALUES ($1, $2, $3::timestamp)
               ON CONFLICT DO NOTHING)",
            {*founder_role_id, new_owner_id, now});
  }
  return true;
}

}  // namespace kovra
