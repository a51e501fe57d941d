// The statements of the routes under /server: the server's counts and organization, users, server
// bans and permissions, and the projects of every organization.
#include "server_admin/server_admin_store.h"

#include "core/clock.h"
#include "core/row_lock_store.h"
#include "core/sql.h"
#include "instance/instance_store.h"
#include "instance/server_permissions.h"
#include "projects/project_rules.h"
#include "projects/projects.h"

#include <string_view>

namespace kovra {

namespace {

// The column goes into the SQL as it stands, so pass only names fixed in the code, with their
// double quotes. DB_TIME brings its own single quotes. The "Z" is literal text and no zone is
// converted, so the column must hold UTC; a NULL time stays NULL.
std::string time_sql(const char* column) { return std::string("to_char(") + column + ", " + DB_TIME + ")"; }

// The pattern under which LIKE matches the term as a plain substring.
std::string substring_pattern(std::string_view term) { return "%" + literal_like_pattern(term) + "%"; }

}  // namespace

// --- users and the server ----------------------------------------------------------------------

std::optional<ServerCounts> count_server_overview(const AppState& state) {
  // One statement takes all six counts from the same snapshot, so live and binned projects add up
  // even while others are deleting. The subqueries must stay in the order of the ServerCounts
  // fields, which are filled by position.
  auto counts = sql_one(state,
                        R"(SELECT (SELECT count(*) FROM "User"),
                (SELECT count(*) FROM "ServerBan"),
                (SELECT count(*) FROM "Project" WHERE "deletedAt" IS NULL),
                (SELECT count(*) FROM "Project" WHERE "deletedAt" IS NOT NULL),
                (SELECT count(*) FROM "Session" WHERE "expiresAt" > (now() AT TIME ZONE 'UTC')),
                (SELECT count(*) FROM "ProjectChannel"))");
  if (!counts) return std::nullopt;
  return ServerCounts{counts->i64(0), counts->i64(1), counts->i64(2), counts->i64(3), counts->i64(4), counts->i64(5)};
}

std::optional<RenamedOrganization> rename_server_organization(const AppState& state, const std::string& organization_id,
                                                              const std::string& name) {
  // RETURNING yields a row only if the update found the organization, so no separate lookup is
  // needed to tell an unknown id.
  auto row = sql_one(state,
                     R"(UPDATE "Organization" SET "name" = $2, "updatedAt" = $3::TIMESTAMP(3) WHERE "id" = $1
             RETURNING "id", "name", "slug")",
                     {organization_id, name, sql_timestamp(now_millis())});
  if (!row) return std::nullopt;
  return RenamedOrganization{row->str(0), row->str(1), row->str(2)};
}

std::optional<std::string> list_server_users_json(const AppState& state, const std::string& term,
                                                  const std::vector<std::string>& online) {
  // Built once, since only the constant DB_TIME is spliced in; user input goes through parameters.
  // The inner query sorts and cuts to 500 users, and json_agg sorts again because the order of a
  // subquery is not guaranteed to survive aggregation. COALESCE turns the NULL of an empty
  // aggregate into []. "admin" follows the same two conditions as is_server_owner, "permissions"
  // lists the stored codes without those that ownership implies, and "ban" is null for a user
  // without one.
  static const std::string sql = std::string(R"(SELECT COALESCE(json_agg(x.j ORDER BY x."createdAt"), '[]'::json)::TEXT
      FROM (SELECT u."createdAt", json_build_object(
        'id', u."id", 'username', u."username", 'displayName', u."displayName", 'email', u."email",
        'avatarUrl', u."avatarUrl", 'status', u."status"::TEXT, 'twoFactorEnabled', u."twoFactorEnabled",
        'createdAt', to_char(u."createdAt", )") +
                                 DB_TIME + R"(),
        'lastSeenAt', to_char(u."lastClientSeenAt", )" +
                                 DB_TIME + R"(),
        'admin', u."role" = 'ADMIN'
                 OR EXISTS (SELECT 1 FROM "OrganizationMember" om WHERE om."userId" = u."id" AND om."role" = 'OWNER'),
        'permissions', COALESCE((SELECT json_agg(sp."permission" ORDER BY sp."permission" COLLATE "C")
                                 FROM "ServerPermission" sp WHERE sp."userId" = u."id"), '[]'::json),
        'sessions', (SELECT count(*) FROM "Session" s
                     WHERE s."userId" = u."id" AND s."expiresAt" > (now() AT TIME ZONE 'UTC')),
        'ban', (SELECT json_build_object('reason', b."reason", 'createdAt', to_char(b."createdAt", )" +
                                 DB_TIME + R"(),
                                         'bannedBy', (SELECT bu."displayName" FROM "User" bu WHERE bu."id" = b."bannedById"))
                FROM "ServerBan" b WHERE b."userId" = u."id"),
        'projects', COALESCE((SELECT json_agg(json_build_object('id', p."id", 'name', p."name", 'role', pm."role"::TEXT,
                                                                'primaryOwner', p."ownerId" = u."id") ORDER BY p."name")
                              FROM "ProjectMember" pm JOIN "Project" p ON p."id" = pm."projectId"
                              WHERE pm."userId" = u."id" AND p."deletedAt" IS NULL), '[]'::json),
        'online', u."id" = ANY($3::TEXT[])) AS j
        FROM "User" u
        WHERE $1 = '' OR lower(u."username") LIKE $2 OR lower(u."displayName") LIKE $2 OR lower(u."email") LIKE $2
        ORDER BY u."createdAt" ASC
        LIMIT 500) x)";
  // $1 is the bare term, used only to test for emptiness, and $2 is the pattern: "ali" is sent as
  // "ali" and "%ali%". The fields are lowered in SQL but the term is not, so an upper-case letter
  // in it would match nothing.
  auto row = sql_one(state, sql, {term, substring_pattern(term), pg::text_array(online)});
  if (!row) return std::nullopt;
  return row->str(0);
}

void clear_user_two_factor(const AppState& state, const std::string& user_id) {
  // Flag and secret change in one statement, so no reader sees two-factor sign-in on with its
  // secret gone. An unknown id changes nothing and is not reported.
  sql_exec(state,
           R"(UPDATE "User" SET "twoFactorEnabled" = false, "twoFactorSecret" = NULL, "updatedAt" = $2::TIMESTAMP(3)
                    WHERE "id" = $1)",
           {user_id, sql_timestamp(now_millis())});
}

void upsert_server_ban(pg::Session& tx, const std::string& user_id, const std::string& banned_by_id,
                       const std::optional<std::string>& reason) {
  // A repeated ban keeps its first "createdAt", as the update leaves that column out, and a
  // missing reason overwrites an earlier one with NULL. Only the table is written: the set behind
  // is_server_banned must be updated separately, and a rollback of `tx` does not reach it.
  tx.exec(R"(INSERT INTO "ServerBan" ("userId", "bannedById", "reason", "createdAt")
               VALUES ($1, $2, $3, $4::TIMESTAMP(3))
               ON CONFLICT ("userId") DO UPDATE SET "reason" = EXCLUDED."reason", "bannedById" = EXCLUDED."bannedById")",
          {user_id, banned_by_id, reason, sql_timestamp(now_millis())});
}

void delete_server_ban(const AppState& state, const std::string& user_id) {
  // Deleting a ban that does not exist is no error. As with the upsert, the in-memory set is left
  // alone.
  sql_exec(state, R"(DELETE FROM "ServerBan" WHERE "userId" = $1)", {user_id});
}

void replace_server_permissions(pg::Session& tx, const std::string& user_id, const std::vector<std::string>& codes,
                                const std::string& granted_by_id) {
  // Codes that stay keep their rows (and who granted them when); only missing ones are added.
  // Changes of one user's codes take the user's row first and run one after the other: side by
  // side, one's delete and the other's insert of the same code would wait on each other.
  lock_rows_by_id(tx, "User", "id = $1", {user_id});
  // With codes a and b stored and b and c wanted, the delete removes a, the insert adds c, and b
  // runs into the conflict and keeps its row. An empty list deletes every code and inserts none,
  // because nothing equals ANY of an empty array.
  const std::string code_array = pg::text_array(codes);
  tx.exec(R"(DELETE FROM "ServerPermission" WHERE "userId" = $1 AND NOT ("permission" = ANY($2::TEXT[])))",
          {user_id, code_array});
  tx.exec(R"(INSERT INTO "ServerPermission" ("userId", "permission", "grantedById", "createdAt")
               SELECT $1, code, $3, $4::TIMESTAMP(3) FROM unnest($2::TEXT[]) AS code
               ON CONFLICT DO NOTHING)",
          {user_id, code_array, granted_by_id, sql_timestamp(now_millis())});
}

// --- projects ----------------------------------------------------------------------------------

std::optional<ServerProjectRow> find_server_project(const std::shared_ptr<pg::Pool>& db,
                                                    const std::string& project_id) {
  // There is no filter on "deletedAt", so binned projects are found too and the caller tells them
  // apart by deleted_at.
  auto row = db->fetch_optional(R"(SELECT "organizationId", "ownerId", )" + time_sql(R"("deletedAt")") +
                                    R"(, "name", "slug" FROM "Project" WHERE "id" = $1)",
                                {project_id});
  if (!row) return std::nullopt;
  // Read by position, so the order must match the SELECT. opt is used for the two columns that may
  // be NULL: a project may lack an organization, and a live one has no deletion time.
  return ServerProjectRow{row->opt(0), row->str(1), row->opt(2), row->str(3), row->str(4)};
}

std::optional<std::string> find_member_project_json(const std::shared_ptr<pg::Pool>& db, const std::string& project_id,
                                                    const std::string& user_id) {
  // The inner join on the user's member row does the access check: without that row the query
  // returns nothing, just as for an unknown project.
  static const std::string sql = std::string("SELECT ") + MEMBER_PROJECT_JSON_SQL + R"(
      FROM "Project" p JOIN "ProjectMember" m ON m."projectId" = p."id" AND m."userId" = $2
      WHERE p."id" = $1)";
  auto row = db->fetch_optional(sql, {project_id, user_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

std::vector<pg::Row> list_server_project_rows(const AppState& state, const std::string& user_id) {
  // Projects without an organization are left out. In the ORDER BY, false sorts before true, which
  // puts live projects ahead of binned ones, each group newest first. A NULL visibility is shown
  // as PRIVATE. $1 affects only the "member" flag, not which projects are listed.
  static const std::string sql = R"(SELECT json_build_object(
        'id', p."id", 'name', p."name", 'slug', p."slug", 'description', p."description", 'iconUrl', p."iconUrl",
        'organizationId', p."organizationId", 'visibility', COALESCE(p."visibility", 'PRIVATE'),
        'createdAt', )" + time_sql(R"(p."createdAt")") +
                                 R"(, 'deletedAt', )" + time_sql(R"(p."deletedAt")") + R"(,
        'purgeAt', )" + time_sql(R"(p."purgeAt")") +
                                 R"(,
        'owner', (SELECT json_build_object('id', u."id", 'username', u."username", 'displayName', u."displayName")
                  FROM "User" u WHERE u."id" = p."ownerId"),
        'members', (SELECT count(*) FROM "ProjectMember" pm WHERE pm."projectId" = p."id"),
        'member', EXISTS (SELECT 1 FROM "ProjectMember" pm WHERE pm."projectId" = p."id" AND pm."userId" = $1))::TEXT
      FROM "Project" p
      WHERE p."organizationId" IS NOT NULL
      ORDER BY p."deletedAt" IS NOT NULL, p."createdAt" DESC)";
  return sql_all(state, sql, {user_id});
}

bool move_project_to_bin(const AppState& state, const std::string& project_id, const std::string& deleted_at,
                         const std::string& purge_at) {
  // The condition on "deletedAt" makes check and change one step. Of two deletions at the same
  // time, the second waits for the row, finds it already binned and affects no row, so it returns
  // false and the first purge time stands.
  return sql_exec(state, R"(UPDATE "Project" SET "deletedAt" = $2::TIMESTAMP(3), "purgeAt" = $3::TIMESTAMP(3),
                                         "updatedAt" = $2::TIMESTAMP(3)
                    WHERE "id" = $1 AND "deletedAt" IS NULL)",
                  {project_id, deleted_at, purge_at})
             .affected() != 0;
}

bool restore_project_from_bin(const AppState& state, const std::string& project_id, const std::string& updated_at) {
  // Clears "purgeAt" together with "deletedAt", so a live project carries no leftover purge time.
  // A project that is already live affects no row and gives false.
  return sql_exec(state, R"(UPDATE "Project" SET "deletedAt" = NULL, "purgeAt" = NULL, "updatedAt" = $2::TIMESTAMP(3)
                    WHERE "id" = $1 AND "deletedAt" IS NOT NULL)",
                  {project_id, updated_at})
             .affected() != 0;
}

void make_member_owner(pg::Session& tx, const std::string& project_id, const std::string& user_id) {
  // Touches this one member row only: "Project"."ownerId" and the role of an earlier owner stay as
  // they are. If the user is not a member, nothing is updated and nothing reports it, so
  // membership has to be settled beforehand.
  sql_exec(tx, R"(UPDATE "ProjectMember" SET "role" = 'OWNER' WHERE "projectId" = $1 AND "userId" = $2)",
           {project_id, user_id});
}

std::optional<std::string> find_organization_json_for(const AppState& state, const std::string& organization_id,
                                                      const std::string& user_id) {
  // The role comes from a subquery, not a join, so the organization is still returned for a user
  // with no membership there, with the role 'MEMBER'. None therefore means that the organization
  // itself does not exist.
  auto org = sql_one(state,
                     R"(SELECT json_build_object('id', o."id", 'name', o."name", 'slug', o."slug",
                'role', COALESCE((SELECT m."role"::TEXT FROM "OrganizationMember" m
                                  WHERE m."organizationId" = o."id" AND m."userId" = $2), 'MEMBER'))::TEXT
         FROM "Organization" o WHERE o."id" = $1)",
                     {organization_id, user_id});
  if (!org) return std::nullopt;
  return org->str(0);
}

std::optional<std::string> find_project_founder_role(const AppState& state, const std::string& project_id) {
  auto founder =
      sql_one(state, R"(SELECT "id" FROM "Role" WHERE "projectId" = $1 AND "founder" = true LIMIT 1)", {project_id});
  // No founder role is an ordinary result here, not an error.
  return founder ? founder->opt(0) : std::nullopt;
}

std::optional<std::string> lock_project_owner(pg::Session& tx, const std::string& project_id) {
  // FOR UPDATE holds the row until `tx` ends. A second transfer of the same project waits here
  // and, at the default isolation level, then reads the owner the first one committed. Checks on
  // the owner belong after this call in the same transaction; an owner read earlier may be out of
  // date.
  auto locked = tx.fetch_optional(R"(SELECT "ownerId" FROM "Project" WHERE "id" = $1 FOR UPDATE)", {project_id});
  if (!locked) return std::nullopt;
  return locked->str(0);
}

}  // namespace kovra
