// The statements of memberships: joins, bans, member rows and lists, and removing a member from a
// project.
#include "community/membership_store.h"

#include "community/organization_store.h"
#include "core/sql.h"
#include "groups/group_store.h"

namespace kovra {

// The MemberJson keys of the "User" row u, which both member lists begin with.
#define KOVRA_MEMBER_JSON_FIELDS                                                                         \
  "'id', u.\"id\", 'username', u.\"username\", 'displayName', u.\"displayName\", 'email', u.\"email\", " \
  "'title', u.\"title\", 'avatarUrl', u.\"avatarUrl\", 'status', u.\"status\"::TEXT"

// KOVRA_MEMBER_JSON_FIELDS leaves json_build_object open after 'status', so this literal must
// start with a comma and close the call itself. 'owner' follows the role on the member row, while
// 'primaryOwner' compares the project's "ownerId": a second member with role OWNER gets owner true
// and primaryOwner false.
const char* const PROJECT_MEMBER_LIST_JSON_SQL = "json_build_object(" KOVRA_MEMBER_JSON_FIELDS R"(,
       'role', pm."role"::TEXT, 'owner', pm."role" = 'OWNER', 'primaryOwner', p."ownerId" = u."id",
       'joinedAt', to_char(pm."joinedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))::TEXT)";

const char* const ORGANIZATION_MEMBER_LIST_JSON_SQL =
    "json_build_object(" KOVRA_MEMBER_JSON_FIELDS R"(, 'role', om."role"::TEXT)::TEXT)";

#undef KOVRA_MEMBER_JSON_FIELDS

// The row's existence is the whole answer, so the query selects a bare 1 and no ban column is
// read.
bool is_project_banned(const AppState& state, const std::string& project_id, const std::string& user_id) {
  return sql_one(state, R"(SELECT 1 FROM "ProjectBan" WHERE "projectId" = $1 AND "userId" = $2)", {project_id, user_id})
      .has_value();
}

// Reads through the transaction, so it also sees a ban that `tx` itself wrote and has not
// committed yet, which the version on the pool can't.
bool is_project_banned(pg::Session& tx, const std::string& project_id, const std::string& user_id) {
  return sql_one(tx, R"(SELECT 1 FROM "ProjectBan" WHERE "projectId" = $1 AND "userId" = $2)", {project_id, user_id})
      .has_value();
}

void lock_project_membership(pg::Session& tx, const std::string& project_id, const std::string& user_id) {
  // An advisory lock works even when the user has no member row yet, where a row lock would find
  // nothing to hold. The first key sets this kind of lock apart, the second hashes project and
  // user; the '|' keeps the pairs "a", "bc" and "ab", "c" from giving the same text. Two pairs
  // with equal hashes merely wait for each other. It holds back only transactions that ask for the
  // same lock, and commit or rollback releases it.
  sql_exec(tx, R"(SELECT pg_advisory_xact_lock(hashtext('project-member'), hashtext($1 || '|' || $2)))",
           {project_id, user_id});
}

bool is_live_project_member(const AppState& state, const std::string& project_id, const std::string& user_id) {
  return sql_one(state, R"(SELECT 1 FROM "ProjectMember" pm JOIN "Project" p ON p."id" = pm."projectId"
                                  WHERE pm."projectId" = $1 AND pm."userId" = $2 AND p."deletedAt" IS NULL)",
                 {project_id, user_id})
      .has_value();
}

void insert_organization_member(pg::Session& tx, const std::string& organization_id, const std::string& user_id,
                                const std::string& now) {
  // A user who already belongs to the organization keeps his row unchanged, so an OWNER who joins
  // one of its projects isn't lowered to MEMBER. The caller isn't told which case occurred.
  tx.exec(
      R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", "role", "permissions", "deniedPermissions", "joinedAt")
             VALUES ($1, $2, 'MEMBER', '{}', '{}', $3::TIMESTAMP(3))
             ON CONFLICT DO NOTHING)",
      {organization_id, user_id, now});
}

bool insert_project_member(pg::Session& tx, const std::string& project_id, const std::string& user_id,
                           const std::string& now, const std::optional<std::string>& invite_id) {
  // Without an invite, "inviteId" is stored as NULL. On a conflict the older row keeps its own
  // "joinedAt" and "inviteId".
  auto inserted = tx.exec(R"(INSERT INTO "ProjectMember" ("projectId", "userId", "role", "joinedAt", "inviteId")
                             VALUES ($1, $2, 'MEMBER', $3::TIMESTAMP(3), $4)
                             ON CONFLICT DO NOTHING)",
                          {project_id, user_id, now, invite_id});
  // One affected row means a new membership, none means the conflict clause skipped the insert.
  return inserted.affected() != 0;
}

std::optional<json::Value> project_member_json(const AppState& state, const std::string& project_id,
                                               const std::string& user_id) {
  // Built once, on the first call. It shares its select expression with project_member_rows, so
  // one member looks the same alone as in the list.
  static const std::string sql = std::string("SELECT ") + PROJECT_MEMBER_LIST_JSON_SQL + R"(
         FROM "ProjectMember" pm JOIN "User" u ON u."id" = pm."userId" JOIN "Project" p ON p."id" = pm."projectId"
         WHERE pm."projectId" = $1 AND pm."userId" = $2)";
  auto member = sql_one(state, sql, {project_id, user_id});
  if (!member) return std::nullopt;
  return parse_sql_json(member->text(0), "ProjectMember");
}

std::vector<pg::Row> project_member_rows(const AppState& state, const std::string& project_id) {
  // The user id breaks ties between members with the same "joinedAt", which keeps the order stable
  // from one call to the next.
  static const std::string sql = std::string("SELECT ") + PROJECT_MEMBER_LIST_JSON_SQL + R"(
      FROM "ProjectMember" pm JOIN "User" u ON u."id" = pm."userId" JOIN "Project" p ON p."id" = pm."projectId"
      WHERE pm."projectId" = $1
      ORDER BY pm."joinedAt" ASC, u."id" ASC)";
  return sql_all(state, sql, {project_id});
}

std::vector<pg::Row> organization_member_rows(const AppState& state, const std::string& organization_id,
                                              const std::optional<std::string>& project_id,
                                              const std::string& viewer_id) {
  // With a project, the CASE keeps the organization's members who have a row in it; $3 goes
  // unused, and neither the project's organization nor its deletion is tested, so
  // list_organization_members calls require_project_member first. Without one, a member stays if
  // he is the viewer or shares a live project of this organization. For a viewer in P1 only, a
  // member of P1 is listed and a member of P2 alone is not.
  static const std::string sql = std::string("SELECT ") + ORGANIZATION_MEMBER_LIST_JSON_SQL + R"(
      FROM "OrganizationMember" om JOIN "User" u ON u."id" = om."userId"
      WHERE om."organizationId" = $1 AND CASE
        WHEN $2::text IS NOT NULL THEN EXISTS (
          SELECT 1 FROM "ProjectMember" pm WHERE pm."projectId" = $2 AND pm."userId" = om."userId")
        ELSE om."userId" = $3 OR EXISTS (
          SELECT 1 FROM "ProjectMember" theirs
          JOIN "ProjectMember" mine ON mine."projectId" = theirs."projectId" AND mine."userId" = $3
          JOIN "Project" p ON p."id" = theirs."projectId"
          WHERE theirs."userId" = om."userId" AND p."deletedAt" IS NULL AND p."organizationId" = $1)
      END
      ORDER BY om."joinedAt" ASC)";
  return sql_all(state, sql, {organization_id, project_id, viewer_id});
}

std::optional<std::string> project_owner_id(const AppState& state, const std::string& project_id) {
  auto owner = sql_one(state, R"(SELECT "ownerId" FROM "Project" WHERE id = $1)", {project_id});
  if (!owner) return std::nullopt;
  return std::string(owner->text(0));
}

std::vector<std::string> member_group_ids(const AppState& state, const std::string& project_id,
                                          const std::string& user_id) {
  // remove_project_member must call this before its transaction: delete_project_membership deletes
  // the very rows read here, and afterwards nothing would tell which groups to notify. The query
  // sets no order.
  std::vector<std::string> group_ids;
  for (const auto& row : sql_all(state,
                                 R"(SELECT gm."groupId" FROM "ChatGroupMember" gm
                                    JOIN "ChatGroup" g ON g.id = gm."groupId"
                                    WHERE g."projectId" = $1 AND gm."userId" = $2)",
                                 {project_id, user_id})) {
    group_ids.push_back(row.str(0));
  }
  return group_ids;
}

bool delete_project_membership(pg::Session& tx, const std::string& project_id, const std::string& user_id) {
  // All four statements take the same pair, $1 the project and $2 the user. The first three tables
  // are narrowed through the project's groups or roles, so the user's memberships in other
  // projects stay.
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
  // The member row goes last and its count alone decides the result. On false, the deletes above
  // still stand if the transaction commits.
  return tx.exec(R"(DELETE FROM "ProjectMember" WHERE "projectId" = $1 AND "userId" = $2)", params).affected() != 0;
}

std::optional<GroupWithMembers> group_with_members(const AppState& state, const std::string& group_id,
                                                   const std::string& viewer_id) {
  // The SQL written here uses only $2, the group; $1, the viewer, is there for the expression from
  // chat_group_json_sql. ARRAY over a subquery gives an empty array when no member is left, so an
  // empty group still comes back, with no member ids. Only a missing group row gives none.
  static const std::string sql =
      "SELECT " + chat_group_json_sql(false) +
      R"(, to_json(ARRAY(SELECT gm."userId" FROM "ChatGroupMember" gm WHERE gm."groupId" = g.id))::text
         FROM "ChatGroup" g WHERE g.id = $2)";
  auto row = sql_one(state, sql, {viewer_id, group_id});
  if (!row) return std::nullopt;
  GroupWithMembers out;
  out.group = parse_db_json(row->text(0));
  out.member_ids = parse_json_text_array(row->text(1));
  return out;
}

}  // namespace kovra
