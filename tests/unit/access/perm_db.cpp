/*
 * Builds one migrated scratch database for a test suite and fills it with rows through a shared
 * connection pool. The set-up hook creates the database, migrates it and opens the pool in the
 * shared state; the seeding helpers then run parameterised SQL over that pool, and the tear-down
 * hook releases both. Helpers that create an entity generate its id here and return it, and the
 * caller passes it on to the helpers for dependent rows. Seeding therefore runs from users to
 * organizations to projects, then to roles, groups, categories and channels.
 */
#include "perm_db.h"

#include "access/perm.h"
#include "core/ids.h"
#include "ops/migrate.h"

#include <stdexcept>

namespace kovra::test {

namespace pg = platform::pg;

std::unique_ptr<test_support::ScratchDatabase> PermDb::database_;
// Stays null when creating or migrating the database throws, which is the condition SetUp checks
// before each test.
std::unique_ptr<AppState> PermDb::state_;

// A call made while state_ is set keeps the existing database and its rows.
void PermDb::SetUpTestSuite() {
  if (state_) return;
  database_ = std::make_unique<test_support::ScratchDatabase>("kovra_perm");
  {
    // The session runs in UTC so that time conversions during the migrations do not depend on the
    // server's zone. The block ends this connection before the pool is opened.
    auto conn = pg::connect(database_->url(), {"SET TimeZone = 'UTC'"});
    ops::run_migrations(*conn);
  }
  state_ = std::make_unique<AppState>();
  state_->db = pg::Pool::open(database_->url());
}

void PermDb::TearDownTestSuite() {
  // The pool goes before the database it connects to: PostgreSQL refuses a plain DROP DATABASE
  // while other sessions are connected.
  state_.reset();
  database_.reset();
}

void PermDb::exec(const std::string& sql, const pg::Params& params) { db().exec(sql, params); }

// Returns the first column of the row; a query without a row throws, with the SQL but not its
// parameters in the message.
std::string PermDb::scalar(const std::string& sql, const pg::Params& params) {
  auto row = db().fetch_optional(sql, params);
  if (!row) throw std::runtime_error("no row: " + sql);
  return row->str(0);
}

std::string PermDb::user(const std::string& username) {
  std::string id = random_uuid_v4();
  // An id starting "3f2a9c10-" gives the name "u3f2a9c10". The email uses the whole id, so it
  // stays distinct even when the caller picks the username.
  std::string name = username.empty() ? "u" + id.substr(0, 8) : username;
  exec(R"(INSERT INTO "User" (id, email, username, "displayName", "passwordHash", "updatedAt")
          VALUES ($1, $2, $3, $4, 'x', now()))",
       {id, id + "@test.invalid", name, "User " + name});
  return id;
}

std::string PermDb::organization(const std::string& owner_id) {
  std::string id = random_uuid_v4();
  // The id doubles as the slug, which keeps slugs distinct. The owner is recorded only by the
  // member row added next.
  exec(R"(INSERT INTO "Organization" (id, name, slug, "updatedAt") VALUES ($1, 'Org', $1, now()))", {id});
  org_member(id, owner_id, "OWNER");
  return id;
}

void PermDb::org_member(const std::string& organization_id, const std::string& user_id, const char* role) {
  exec(R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", role) VALUES ($1, $2, $3::"OrganizationRole"))",
       {organization_id, user_id, role});
}

std::string PermDb::project(const std::string& organization_id, const std::string& owner_id, const char* created_at) {
  std::string id = random_uuid_v4();
  // Without created_at, COALESCE falls back to now(). The cast is to a timestamp without time
  // zone, so an offset in the text is ignored.
  exec(R"(INSERT INTO "Project" (id, name, slug, "ownerId", "organizationId", "createdAt", "updatedAt")
          VALUES ($1, 'P', $1, $2, $3, COALESCE($4::timestamp, now()), now()))",
       {id, owner_id, organization_id, created_at ? pg::Param(created_at) : pg::Param()});
  // The owner stands both in "ownerId" and in a member row, so tests need not add that row
  // themselves.
  member(id, owner_id, "OWNER");
  return id;
}

void PermDb::member(const std::string& project_id, const std::string& user_id, const char* role,
                    const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  exec(R"(INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions, "deniedPermissions")
          VALUES ($1, $2, $3::"ProjectRole", $4::text[], $5::text[]))",
       {project_id, user_id, role, pg::text_array(allow), pg::text_array(deny)});
}

std::string PermDb::role(const std::string& project_id, const std::string& handle,
                         const std::vector<std::string>& permissions, bool everyone, bool founder) {
  std::string id = random_uuid_v4();
  // The organization and creator are copied from the project row, so they cannot disagree with it.
  // The project must exist already: with no match the SELECT yields nothing and no role is
  // inserted.
  exec(R"(INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, everyone, founder, permissions,
                              "createdById", "updatedAt")
          SELECT $1, p."organizationId", p.id, $3, $3, $4, $5, $6::text[], p."ownerId", now()
          FROM "Project" p WHERE p.id = $2)",
       {id, project_id, handle, everyone, founder, pg::text_array(permissions)});
  return id;
}

void PermDb::give_role(const std::string& role_id, const std::string& user_id) {
  exec(R"(INSERT INTO "RoleMember" ("roleId", "userId") VALUES ($1, $2))", {role_id, user_id});
}

std::string PermDb::group(const std::string& project_id, const std::string& handle) {
  std::string id = random_uuid_v4();
  // As in role(), the project row supplies organization and creator, and the handle serves as the
  // name too.
  exec(R"(INSERT INTO "UserGroup" (id, "organizationId", "projectId", handle, name, "createdById", "updatedAt")
          SELECT $1, p."organizationId", p.id, $3, $3, p."ownerId", now() FROM "Project" p WHERE p.id = $2)",
       {id, project_id, handle});
  return id;
}

void PermDb::join_group(const std::string& group_id, const std::string& user_id) {
  exec(R"(INSERT INTO "UserGroupMember" ("groupId", "userId") VALUES ($1, $2))", {group_id, user_id});
}

void PermDb::link(const std::string& role_id, const std::string& group_id) {
  // Adds no "RoleMember" rows: the group's users are tied to the role only through this row and
  // their own "UserGroupMember" rows.
  exec(R"(INSERT INTO "RoleGroup" ("roleId", "groupId") VALUES ($1, $2))", {role_id, group_id});
}

std::string PermDb::category(const std::string& project_id, int position, bool deleted) {
  std::string id = random_uuid_v4();
  // A CASE without ELSE gives NULL, so "deletedAt" is set only when deleted is true; the row
  // exists either way.
  exec(R"(INSERT INTO "ChannelCategory" (id, name, position, "projectId", "deletedAt")
          VALUES ($1, 'C', $2, $3, CASE WHEN $4::boolean THEN now() END))",
       {id, position, project_id, deleted});
  return id;
}

std::string PermDb::channel(const std::string& category_id, const std::string& name, int position, bool deleted) {
  std::string id = random_uuid_v4();
  exec(R"(INSERT INTO "ProjectChannel" (id, name, position, "categoryId", "deletedAt")
          VALUES ($1, $2, $3, $4, CASE WHEN $5::boolean THEN now() END))",
       {id, name, position, category_id, deleted});
  return id;
}

void PermDb::override_(const std::string& channel_id, const std::string& type, const std::string& target_id,
                       const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  // The override's own id is not returned, so a test finds the row by its channel and target.
  exec(R"(INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
          VALUES ($1, $2, $3, $4, $5::text[], $6::text[], now()))",
       {random_uuid_v4(), channel_id, type, target_id, pg::text_array(allow), pg::text_array(deny)});
}

}  // namespace kovra::test
