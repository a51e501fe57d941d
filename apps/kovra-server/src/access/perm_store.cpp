// The statements of the permission model: member rows, roles and groups of members, membership
// and audiences, the project scope's reads, friendship and blocks.
#include "access/perm_store.h"

#include "access/blocks.h"
#include "core/sql.h"

#include <string_view>

namespace kovra {

// ---------------------------------------------------------------------------------------------
// Project access

namespace {

// Answers the questions of the permission model with one SQL statement each and hands back plain
// rows, ids or flags. The reads of a single user's access run on a pg::Session the caller passes,
// the others on the AppState. Reads of projects and memberships skip a project whose "deletedAt"
// is set, so one in the recycle bin looks the same as one that does not exist. The role and group
// reads do not check this, nor whether the user is a member; the member row has to settle both.
// Where a read returns an optional, an empty one means that no row matched.
constexpr const char* ROLES_OF_USER_SQL =
    R"(SELECT r.id, r.handle, r.name, r.color, r.everyone, r.founder, to_json(r.permissions)::text
       FROM "Role" r
       WHERE r."projectId" = $1
         AND (r.everyone
              OR EXISTS (SELECT 1 FROM "RoleMember" rm WHERE rm."roleId" = r.id AND rm."userId" = $2)
              OR EXISTS (SELECT 1 FROM "RoleGroup" rg
                         JOIN "UserGroupMember" gm ON gm."groupId" = rg."groupId"
                         WHERE rg."roleId" = r.id AND gm."userId" = $2))
       ORDER BY r.founder DESC, r.everyone DESC, r.handle ASC)";

// Group membership rows are narrowed to the project through "UserGroup", because the user may be
// in groups of other projects too. The parameters are the user first and the project second, the
// reverse of the roles statement above.
constexpr const char* GROUPS_OF_USER_SQL =
    R"(SELECT gm."groupId" FROM "UserGroupMember" gm JOIN "UserGroup" g ON g.id = gm."groupId"
       WHERE gm."userId" = $1 AND g."projectId" = $2)";

}  // namespace

// An empty result covers three cases that the caller cannot tell apart: no such project, a project
// in the recycle bin, and a user without a member row.
std::optional<MemberRow> read_member_row(pg::Session& db, const std::string& project_id, const std::string& user_id) {
  auto row = sql_one(db,
                     R"(SELECT pm.role::text, to_json(pm.permissions)::text, to_json(pm."deniedPermissions")::text
         FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
         WHERE pm."projectId" = $1 AND pm."userId" = $2 AND p."deletedAt" IS NULL)",
                     {project_id, user_id});
  if (!row) return std::nullopt;
  // The 0 ties this call to the SELECT list: role, allow list and deny list must stay the first
  // three columns, in that order.
  return member_row_of(*row, 0);
}

// A project that belongs to another organization gives the same empty result as a missing
// membership, so a wrong pairing of project and organization reveals nothing more. The
// organization is bound as $3, after the user, although it comes before the user in the
// parameters.
std::optional<MemberRow> read_member_row_in_org(pg::Session& db, const std::string& project_id,
                                                const std::string& organization_id, const std::string& user_id) {
  auto row = sql_one(db,
                     R"(SELECT pm.role::text, to_json(pm.permissions)::text, to_json(pm."deniedPermissions")::text
         FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
         WHERE pm."projectId" = $1 AND pm."userId" = $2 AND p."organizationId" = $3 AND p."deletedAt" IS NULL)",
                     {project_id, user_id, organization_id});
  if (!row) return std::nullopt;
  return member_row_of(*row, 0);
}

// Everyone roles match on the project alone, so they come back even for a user with no member row;
// a non-empty list is no proof of membership. The other roles are tested with EXISTS rather than
// joined, which keeps each role to one row: a role held directly and through two groups appears
// once, not three times. The order of the list comes from the statement, where DESC on a boolean
// puts true first.
std::vector<AccessRole> read_roles_of_user(pg::Session& db, const std::string& project_id, const std::string& user_id) {
  std::vector<AccessRole> roles;
  for (const auto& row : sql_all(db, ROLES_OF_USER_SQL, {project_id, user_id})) {
    AccessRole role;
    // The indexes 0 to 6 follow the SELECT list of ROLES_OF_USER_SQL; a column added in the middle
    // there shifts the ones read here.
    role.id = row.str(0);
    role.handle = row.str(1);
    role.name = row.str(2);
    // Read as an optional because a role may have no color.
    role.color = row.opt(3);
    role.everyone = row.boolean(4);
    role.founder = row.boolean(5);
    // The permission array arrives as JSON text from to_json, is parsed into strings and then
    // normalized, so callers get the normalized keys and not the stored array.
    role.permissions = normalize_permissions(parse_json_text_array(row.text(6)));
    roles.push_back(std::move(role));
  }
  return roles;
}

// The statement has no ORDER BY, so callers must treat the ids as a set.
std::vector<std::string> read_group_ids_of_user(pg::Session& db, const std::string& project_id,
                                                const std::string& user_id) {
  std::vector<std::string> ids;
  // The user goes first here, matching $1 and $2 of GROUPS_OF_USER_SQL; both are strings, so the
  // compiler would not notice a swap.
  for (const auto& row : sql_all(db, GROUPS_OF_USER_SQL, {user_id, project_id})) ids.push_back(row.str(0));
  return ids;
}

namespace {

// Rows tagged by kind; $1 the project, $2 the users. M their member rows (none at all when the
// project is missing or in the recycle bin); P the project's roles with their place in role order;
// R the roles other than everyone roles that a member holds, directly or through a group (repeats
// possible); G the member's groups of the project. The role and group rows are matched to the
// members by user alone, so that no plan pairs every member with every role.
constexpr const char* PROJECT_ACCESSES_SQL = R"(WITH m AS MATERIALIZED (
    SELECT pm."userId", pm.role::text AS role, to_json(pm.permissions)::text AS allow,
           to_json(pm."deniedPermissions")::text AS deny
    FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
    WHERE pm."projectId" = $1 AND p."deletedAt" IS NULL AND pm."userId" IN (SELECT unnest($2::text[]))),
  r AS MATERIALIZED (
    SELECT id, handle, name, color, everyone, founder, permissions,
           row_number() OVER (ORDER BY founder DESC, everyone DESC, handle ASC) AS place
    FROM "Role" WHERE "projectId" = $1)
  SELECT 'M', "userId", role, allow, deny, NULL, NULL, NULL, 0::bigint FROM m
  UNION ALL
  SELECT 'P', id, handle, name, color, everyone::text, founder::text, to_json(permissions)::text, place FROM r
  UNION ALL
  SELECT 'R', r.id, rm."userId", NULL, NULL, NULL, NULL, NULL, 0 FROM "RoleMember" rm
    JOIN r ON r.id = rm."roleId" AND NOT r.everyone
    WHERE rm."userId" IN (SELECT "userId" FROM m)
  UNION ALL
  SELECT 'R', r.id, gm."userId", NULL, NULL, NULL, NULL, NULL, 0 FROM "UserGroupMember" gm
    JOIN "RoleGroup" rg ON rg."groupId" = gm."groupId"
    JOIN r ON r.id = rg."roleId" AND NOT r.everyone
    WHERE gm."userId" IN (SELECT "userId" FROM m)
  UNION ALL
  SELECT 'G', gm."groupId", gm."userId", NULL, NULL, NULL, NULL, NULL, 0 FROM "UserGroupMember" gm
    JOIN "UserGroup" g ON g.id = gm."groupId"
    WHERE g."projectId" = $1 AND gm."userId" IN (SELECT "userId" FROM m))";

}  // namespace

// Reading everything in one statement gives all kinds of row the same snapshot, so a role changed
// meanwhile cannot appear half old and half new. Rows of different kinds have no promised order,
// which is why a P row carries its place: with one founder role, one everyone role and two others,
// the places are 1, 2, then 3 and 4 by handle. P rows depend on the project alone and come even
// when the user list is empty or the project is in the recycle bin, so only an M row shows that a
// user has access.
std::vector<pg::Row> read_project_access_rows(const AppState& state, const std::string& project_id,
                                              const std::vector<std::string>& user_ids) {
  // The ids travel as a single array parameter, so the statement text is the same for any number
  // of users. An id listed twice still gives one M row, because the array is only used inside IN.
  return sql_all(state, PROJECT_ACCESSES_SQL, {project_id, pg::text_array(user_ids)});
}

// ---------------------------------------------------------------------------------------------
// Membership, audiences

bool is_project_member(const AppState& state, const ProjectId& project_id, const UserId& user_id) {
  // Only the existence of a row counts; the selected 1 is never read.
  return sql_one(state, R"(SELECT 1 FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
                          WHERE pm."projectId" = $1 AND pm."userId" = $2 AND p."deletedAt" IS NULL)",
                 {project_id.str(), user_id.str()})
      .has_value();
}

bool is_project_member_in_org(const AppState& state, const ProjectId& project_id, const OrganizationId& organization_id,
                              const UserId& user_id) {
  // The organization is part of the condition, so a member of the project still gets false when
  // the organization named is not the project's own.
  return sql_one(state,
                 R"(SELECT 1 FROM "Project" p JOIN "ProjectMember" pm ON pm."projectId" = p.id AND pm."userId" = $3
                          WHERE p.id = $1 AND p."organizationId" = $2 AND p."deletedAt" IS NULL)",
                 {project_id.str(), organization_id.str(), user_id.str()})
      .has_value();
}

// Oldest project first; the id breaks ties between equal creation times, so repeated calls list
// the projects in the same order.
std::vector<std::string> list_user_project_ids(const AppState& state, const UserId& user_id,
                                               const OrganizationId& organization_id) {
  auto rows = sql_all(state,
                      R"(SELECT p.id FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
         WHERE pm."userId" = $1 AND p."organizationId" = $2 AND p."deletedAt" IS NULL
         ORDER BY p."createdAt" ASC, p.id ASC)",
                      {user_id.str(), organization_id.str()});
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.str(0));
  return ids;
}

// No organization is asked for, so the result may span several. Each membership is tested with
// EXISTS, which yields one row per project, and passing the same user twice lists that user's own
// live projects.
std::vector<std::string> list_shared_project_ids(const AppState& state, const UserId& user_id,
                                                 const UserId& other_user_id) {
  auto rows = sql_all(state,
                      R"(SELECT p.id FROM "Project" p
         WHERE p."deletedAt" IS NULL
           AND EXISTS (SELECT 1 FROM "ProjectMember" a WHERE a."projectId" = p.id AND a."userId" = $1)
           AND EXISTS (SELECT 1 FROM "ProjectMember" b WHERE b."projectId" = p.id AND b."userId" = $2)
         ORDER BY p."createdAt" ASC)",
                      {user_id.str(), other_user_id.str()});
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.str(0));
  return ids;
}

// Works as a filter on the given ids: those without a member row drop out, and an empty list gives
// an empty result. The order of the input is not kept.
std::vector<std::string> read_project_member_ids(const AppState& state, const std::string& project_id,
                                                 const std::string& organization_id,
                                                 const std::vector<std::string>& user_ids) {
  auto rows = sql_all(state,
                      R"(SELECT pm."userId" FROM "ProjectMember" pm JOIN "Project" p ON p.id = pm."projectId"
         WHERE pm."projectId" = $1 AND p."organizationId" = $2 AND p."deletedAt" IS NULL
           AND pm."userId" IN (SELECT unnest($3::text[])))",
                      {project_id, organization_id, pg::text_array(user_ids)});
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.str(0));
  return ids;
}

// The first half of the statement finds candidates through shared live projects, the second
// through accepted friendships, where CASE picks whichever side is not the user. UNION, unlike
// UNION ALL, removes repeats: a candidate who shares three projects and is a friend as well comes
// back once. The first half does not exclude the user, so a user listed among the candidates is
// returned when he is in a live project.
std::vector<std::string> read_related_user_ids(const AppState& state, const std::string& user_id,
                                               const std::vector<std::string>& candidates) {
  std::vector<std::string> ids;
  for (const auto& r : sql_all(state,
                               R"(WITH c AS (SELECT unnest($2::text[]) AS id)
              SELECT other."userId" FROM "ProjectMember" mine
              JOIN "Project" p ON p.id = mine."projectId" AND p."deletedAt" IS NULL
              JOIN "ProjectMember" other ON other."projectId" = mine."projectId"
              WHERE mine."userId" = $1 AND other."userId" IN (SELECT id FROM c)
              UNION
              SELECT CASE WHEN f."requesterId" = $1 THEN f."addresseeId" ELSE f."requesterId" END
              FROM "Friendship" f
              WHERE f.status = 'ACCEPTED'
                AND ((f."requesterId" = $1 AND f."addresseeId" IN (SELECT id FROM c))
                  OR (f."addresseeId" = $1 AND f."requesterId" IN (SELECT id FROM c))))",
                               {user_id, pg::text_array(candidates)})) {
    ids.push_back(r.str(0));
  }
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Project scope

std::optional<std::string> read_live_project_organization(const AppState& state, const std::string& project_id) {
  // Empty both for an unknown id and for a project in the recycle bin.
  auto row =
      sql_one(state, R"(SELECT "organizationId" FROM "Project" WHERE id = $1 AND "deletedAt" IS NULL)", {project_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

std::optional<std::string> read_organization_role(const AppState& state, const std::string& organization_id,
                                                  const std::string& user_id) {
  auto row =
      sql_one(state, R"(SELECT role::text FROM "OrganizationMember" WHERE "organizationId" = $1 AND "userId" = $2)",
              {organization_id, user_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

// ---------------------------------------------------------------------------------------------
// Friendship and blocks

namespace {

// Binds `a` to $1 and `b` to $2. The order matters to a statement that looks one way only, such as
// has_blocked; the two-way statements name each parameter twice and give the same answer either
// way round.
bool pair_row_exists(const AppState& state, std::string_view sql, const std::string& a, const std::string& b) {
  return sql_one(state, sql, {a, b}).has_value();
}

}  // namespace

// A friendship is stored once, with whoever asked as the requester, so both directions are tried.
// A row in any status other than ACCEPTED does not count.
bool are_friends(const AppState& state, const std::string& user_id, const std::string& other_user_id) {
  return pair_row_exists(state, R"(SELECT 1 FROM "Friendship"
                          WHERE "status"::text = 'ACCEPTED'
                            AND (("requesterId" = $1 AND "addresseeId" = $2)
                              OR ("requesterId" = $2 AND "addresseeId" = $1))
                          LIMIT 1)",
                         user_id, other_user_id);
}

// One direction only: true when the first user blocked the second, whatever the second did. Use
// is_blocked_between when either side's block should count.
bool has_blocked(const AppState& state, const std::string& blocker_id, const std::string& blocked_id) {
  return pair_row_exists(state, R"(SELECT 1 FROM "UserBlock" WHERE "blockerId" = $1 AND "blockedId" = $2)", blocker_id,
                         blocked_id);
}

// When both users blocked each other two rows match, and LIMIT 1 stops at the first, since one is
// enough.
bool is_blocked_between(const AppState& state, const std::string& user_id, const std::string& other_user_id) {
  return pair_row_exists(state, R"(SELECT 1 FROM "UserBlock"
                          WHERE ("blockerId" = $1 AND "blockedId" = $2)
                             OR ("blockerId" = $2 AND "blockedId" = $1)
                          LIMIT 1)",
                         user_id, other_user_id);
}

}  // namespace kovra
