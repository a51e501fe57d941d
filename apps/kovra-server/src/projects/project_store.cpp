// Statements of projects: the ProjectJson, listing, creation, slugs, update, the recycle bin and
// the layout lock.
#include "projects/project_store.h"

#include "core/clock.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"
#include "projects/project_rules.h"

namespace kovra {

// Any statement using this must have a row source named p with these columns. The "Z" in the times
// is literal text and no zone is converted, so the columns must hold UTC.
const char* const PROJECT_JSON_SQL =
    R"(json_build_object('id', p.id, 'name', p.name, 'slug', p.slug, 'description', p.description,
         'engine', p.engine, 'ownerId', p."ownerId", 'defaultChannelId', p."defaultChannelId",
         'coverUrl', p."coverUrl", 'iconUrl', p."iconUrl", 'libraryEnabled', p."libraryEnabled",
         'visibility', p.visibility, 'category', p.category, 'tagline', p.tagline,
         'createdAt', to_char(p."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'updatedAt', to_char(p."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')))";

json::Value list_member_projects(const AppState& state, const std::string& organization_id,
                                 const std::string& user_id) {
  // The text is joined once, on the first call. EXISTS tests membership without joining, so a
  // project can't appear twice however many member rows match.
  static const std::string sql = join_sql({"SELECT ", PROJECT_JSON_SQL, R"( FROM "Project" p
      WHERE p."organizationId" = $1 AND p."deletedAt" IS NULL
        AND EXISTS (SELECT 1 FROM "ProjectMember" m WHERE m."projectId" = p.id AND m."userId" = $2)
      ORDER BY p."updatedAt" DESC)"});
  return parse_db_json_rows(sql_all(state, sql, {organization_id, user_id}));
}

std::optional<std::string> find_live_project_owner(const AppState& state, const std::string& project_id,
                                                   const std::string& organization_id) {
  // A project in the recycle bin gives none, just like an unknown id or one of another
  // organization.
  auto owner = sql_one(
      state,
      R"(SELECT "ownerId" FROM "Project" WHERE id = $1 AND "organizationId" = $2 AND "deletedAt" IS NULL LIMIT 1)",
      {project_id, organization_id});
  if (!owner) return std::nullopt;
  return owner->str(0);
}

void bin_project(const AppState& state, const std::string& project_id, std::int64_t deleted_at, std::int64_t purge_at) {
  // The row is matched by id alone, so a second call overwrites the earlier times, and an unknown
  // id changes nothing without an error. "updatedAt" is read from the clock here and may differ
  // slightly from deleted_at.
  sql_exec(
      state,
      R"(UPDATE "Project" SET "deletedAt" = $2::timestamp(3), "purgeAt" = $3::timestamp(3), "updatedAt" = $4::timestamp(3)
         WHERE id = $1)",
      {project_id, format_iso_millis(deleted_at), format_iso_millis(purge_at), format_iso_millis(now_millis())});
}

std::unordered_set<std::string> find_taken_slugs(const AppState& state, const std::string& organization_id,
                                                 const std::string& base, const std::string& stem) {
  std::unordered_set<std::string> taken;
  // Comparing with left() takes the stem literally, where LIKE would need "%" and "_" escaped.
  // With base "game" and stem "game-" the length is 5, so "game" and "game-2" are found but
  // "games" is not. left() counts characters and stem.size() bytes, so the stem must be ASCII.
  // Projects in the recycle bin are included, as their slugs are still in the table.
  for (const auto& row : sql_all(
           state,
           R"(SELECT slug FROM "Project" WHERE "organizationId" = $1 AND (slug = $2 OR left(slug, $4::integer) = $3))",
           {organization_id, base, stem, static_cast<int>(stem.size())})) {
    taken.insert(row.str(0));
  }
  return taken;
}

json::Value insert_project(pg::Session& tx, const NewProject& project) {
  // The inserted row is returned through a WITH query named p, the name PROJECT_JSON_SQL expects.
  // Selecting from "Project" in the same statement would not see the new row. $8 fills both
  // "createdAt" and "updatedAt", so they start equal.
  static const std::string insert_project = join_sql({
      R"(WITH p AS (
           INSERT INTO "Project" (id, name, slug, description, engine, "ownerId", "organizationId", "createdAt",
                                  "updatedAt", visibility, category, tagline)
           VALUES ($1, $2, $3, $4, $5, $6, $7, $8::timestamp, $8::timestamp, $9, $10, $11)
           RETURNING *)
         SELECT )",
      PROJECT_JSON_SQL, " FROM p"});
  auto row =
      sql_one(tx, insert_project,
              {project.id, project.name, project.slug, project.description, project.engine, project.owner_id,
               project.organization_id, project.created_at, project.visibility, project.category, project.tagline});
  // A failing insert is raised by the database call itself; this covers an empty result before the
  // row is dereferenced.
  if (!row) throw internal_error("Project insert returned no row");
  return parse_db_json(row->text(0));
}

void insert_project_owner(pg::Session& tx, const std::string& project_id, const std::string& user_id,
                          const std::string& joined_at) {
  sql_exec(tx, R"(INSERT INTO "ProjectMember" ("projectId", "userId", role, "joinedAt")
               VALUES ($1, $2, 'OWNER', $3::timestamp))",
           {project_id, user_id, joined_at});
}

void insert_project_role(pg::Session& tx, const NewProjectRole& role) {
  // INSERT ... SELECT with NOT EXISTS adds either one row or none, and skipping is not reported.
  // The `everyone` and `founder` tests apply only when the new role has that flag too, so a
  // project gets at most one of each this way, while ordinary roles clash by handle alone.
  static const char* const insert_role =
      R"(INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, description, color, everyone, founder,
                             permissions, "createdById", "createdAt", "updatedAt")
         SELECT $1, $2, $3, $4, $5, $6, $7, $8::boolean, $9::boolean, $10::text[], $11, $12::timestamp, $12::timestamp
         WHERE NOT EXISTS (SELECT 1 FROM "Role" WHERE "projectId" = $3
                           AND (handle = $4 OR (everyone AND $8::boolean) OR (founder AND $9::boolean))))";
  sql_exec(tx, insert_role,
           {random_uuid_v4(), role.organization_id, role.project_id, role.handle, role.name, role.description,
            role.color, role.everyone, role.founder, pg::text_array(role.permissions), role.created_by_id,
            role.created_at});
}

void insert_founder_membership(pg::Session& tx, const std::string& project_id, const std::string& user_id,
                               const std::string& added_at) {
  // The role id is looked up from the project's founder role, so insert_project_role must have
  // added that role earlier. Without one the SELECT is empty and no membership is written, with no
  // error.
  sql_exec(tx, R"(INSERT INTO "RoleMember" ("roleId", "userId", "addedAt")
               SELECT id, $2, $3::timestamp FROM "Role" WHERE "projectId" = $1 AND founder
               ON CONFLICT DO NOTHING)",
           {project_id, user_id, added_at});
}

std::string create_project_invite(platform::pg::Session& db, const std::string& code, const std::string& project_id,
                                  const std::string& created_by_id, std::optional<std::int64_t> expires_at_millis,
                                  std::optional<std::int32_t> max_uses) {
  std::string id = random_uuid_v4();
  // The expiry arrives in milliseconds, and dividing by 1000.0 rather than 1000 keeps the
  // fraction: 1500 becomes 1.5 seconds. AT TIME ZONE 'UTC' then yields a UTC time without a zone,
  // whatever the session's time zone is.
  db.exec(R"(INSERT INTO "ProjectInvite" (id, code, "projectId", "createdById", "expiresAt", "maxUses", "useCount",
                                          "createdAt")
             VALUES ($1, $2, $3, $4,
                     CASE WHEN $5::bigint IS NULL THEN NULL
                          ELSE to_timestamp($5::bigint / 1000.0) AT TIME ZONE 'UTC' END,
                     $6::integer, 0, $7::timestamp))",
          {id, code, project_id, created_by_id, expires_at_millis, max_uses, utc_now_millis_text()});
  return id;
}

json::Value update_project_row(const AppState& state, const std::string& project_id, const ProjectChanges& changes) {
  // Most columns come as a flag and a value, because the value alone can't say whether none means
  // "keep" or "clear". With $4 true and $5 null the description becomes NULL; with $4 false it
  // stays as it is. Name and visibility have no flag: COALESCE keeps the old value when none is
  // given, so they can't be cleared. The numbers must match the parameter list below, where $12 is
  // the time and $13 the flag that applies it.
  static const std::string sql = join_sql({
      R"(WITH p AS (
           UPDATE "Project" SET
             "libraryEnabled" = CASE WHEN $2::boolean THEN $3::boolean ELSE "libraryEnabled" END,
             description = CASE WHEN $4::boolean THEN $5 ELSE description END,
             "coverUrl" = CASE WHEN $6::boolean THEN $7 ELSE "coverUrl" END,
             "iconUrl" = CASE WHEN $8::boolean THEN $9 ELSE "iconUrl" END,
             "defaultChannelId" = CASE WHEN $10::boolean THEN $11 ELSE "defaultChannelId" END,
             "updatedAt" = CASE WHEN $13::boolean THEN $12::timestamp ELSE "updatedAt" END,
             name = COALESCE($14, name),
             visibility = COALESCE($15, visibility),
             category = CASE WHEN $16::boolean THEN $17 ELSE category END,
             tagline = CASE WHEN $18::boolean THEN $19 ELSE tagline END
           WHERE id = $1
           RETURNING *)
         SELECT )",
      PROJECT_JSON_SQL, " FROM p"});
  auto row =
      sql_one(state, sql,
              {project_id, changes.library, changes.library_enabled, changes.description, changes.new_description,
               changes.cover, changes.cover_path, changes.icon, changes.icon_path, changes.default_channel,
               changes.default_channel_id, utc_now_millis_text(), changes.writes, changes.name, changes.visibility,
               changes.category, changes.new_category, changes.tagline, changes.new_tagline});
  // The update matches by id only, so an empty result means that no such project row exists.
  if (!row) throw record_missing_error("Project");
  return parse_db_json(row->text(0));
}

void lock_project_layout(pg::Session& tx, const std::string& project_id) {
  // The lock is held until the transaction ends and has no explicit release, so take it before
  // reading the layout the change depends on. The fixed first key separates these locks from
  // others that use a different one. Two ids with the same hash share a lock, which only makes
  // their changes wait for each other.
  sql_exec(tx, R"(SELECT pg_advisory_xact_lock(1263819340, hashtext($1)))", {project_id});
}

}  // namespace kovra
