// The statements of organizations, of the caller's organizations and projects, and of the JSON of
// one organization or project.
#include "community/organization_store.h"

#include "core/error.h"
#include "core/sql.h"
#include "instance/instance_store.h"
#include "instance/server_permissions.h"

namespace kovra {

namespace {

// The double quotes make T and Z literal text, and MS writes three digits: 09:07:02.05 becomes
// T09:07:02.050Z. Nothing is converted to UTC, so the stored time must already be UTC. The pattern
// is spliced between single quotes in the SQL below and must contain none itself.
const char* const TIME_PATTERN = R"(YYYY-MM-DD"T"HH24:MI:SS.MS"Z")";

}  // namespace

json::Value parse_sql_json(std::string_view text, std::string_view what) {
  auto value = json::parse(text);
  // Text that doesn't parse becomes an internal error rather than an empty result, so callers can
  // keep "none" for a missing row. `what` opens the message and names the record that failed.
  if (!value) throw internal_error(std::string(what) + ": veritabanından okunamayan JSON");
  return std::move(*value);
}

std::vector<OrganizationMembership> organization_memberships(const AppState& state, const std::string& user_id) {
  std::vector<OrganizationMembership> out;
  for (const auto& row : sql_all(state,
                                 R"(SELECT o.id, o.name, o.slug, m.role::text FROM "OrganizationMember" m
              JOIN "Organization" o ON o.id = m."organizationId"
              WHERE m."userId" = $1 ORDER BY m."joinedAt" ASC)",
                                 {user_id})) {
    // The columns fill the struct by position, so the select list and the order of the fields must
    // change together.
    out.push_back({row.str(0), row.str(1), row.str(2), row.str(3)});
  }
  return out;
}

std::optional<std::string> first_organization_id(const AppState& state, const std::string& user_id) {
  // Uses the same order as organization_memberships, so this is the first organization of that
  // list unless two joins share a "joinedAt".
  auto row = sql_one(
      state, R"(SELECT "organizationId" FROM "OrganizationMember" WHERE "userId" = $1 ORDER BY "joinedAt" ASC LIMIT 1)",
      {user_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

std::vector<pg::Row> member_project_rows(const AppState& state, const std::string& user_id) {
  // Deleted projects and projects without an organization are left out; the most recently updated
  // comes first.
  static const std::string sql = std::string("SELECT ") + MEMBER_PROJECT_JSON_SQL + R"(
      FROM "ProjectMember" m JOIN "Project" p ON p."id" = m."projectId"
      WHERE m."userId" = $1 AND p."deletedAt" IS NULL AND p."organizationId" IS NOT NULL
      ORDER BY p."updatedAt" DESC)";
  return sql_all(state, sql, {user_id});
}

bool organization_slug_taken(const AppState& state, const std::string& slug) {
  // This is only an early answer. Another creation can take the slug right after it, and the
  // conflict clause in insert_organization settles that case.
  return sql_one(state, R"(SELECT 1 FROM "Organization" WHERE slug = $1)", {slug}).has_value();
}

std::optional<json::Value> insert_organization(pg::Session& tx, const std::string& id, const std::string& name,
                                               const std::string& slug, const std::string& owner_id,
                                               const std::string& now) {
  // The insert feeds the outer select through o. If the slug is taken, o is empty and no row comes
  // back, without an SQL error that would abort the transaction. Only a slug conflict is absorbed
  // this way; a duplicate id still fails. Both timestamps come from $4 and start out equal.
  auto row = tx.fetch_optional(std::string(R"(WITH o AS (
             INSERT INTO "Organization" (id, name, slug, "createdAt", "updatedAt")
             VALUES ($1, $2, $3, $4::timestamp(3), $4::timestamp(3))
             ON CONFLICT (slug) DO NOTHING RETURNING *)
           SELECT json_build_object('id', o.id, 'name', o.name, 'slug', o.slug,
             'createdAt', to_char(o."createdAt", ')") +
                                   TIME_PATTERN + R"('), 'updatedAt', to_char(o."updatedAt", ')" + TIME_PATTERN +
                                   R"('))::TEXT FROM o)",
                               {id, name, slug, now});
  if (!row) return std::nullopt;
  // Reached only when the organization row was inserted. Being in the same transaction, the
  // organization and its OWNER are committed together or not at all.
  tx.exec(
      R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", role, permissions, "deniedPermissions", "joinedAt")
               VALUES ($1, $2, 'OWNER', '{}', '{}', $3::timestamp(3)))",
      {id, owner_id, now});
  return parse_sql_json(row->text(0), "Organization");
}

std::optional<json::Value> find_project_json(const AppState& state, const std::string& project_id) {
  // Looks the project up by id alone: one in the recycle bin is returned too, and nobody's
  // membership is tested. Columns that are NULL appear as JSON null, so the keys are the same for
  // each project.
  auto row = sql_one(state,
                     std::string(R"(SELECT json_build_object(
           'id', "id", 'name', "name", 'slug', "slug", 'description', "description", 'engine', "engine",
           'ownerId', "ownerId", 'defaultChannelId', "defaultChannelId", 'coverUrl', "coverUrl",
           'iconUrl', "iconUrl", 'libraryEnabled', "libraryEnabled", 'visibility', "visibility",
           'category', "category", 'tagline', "tagline",
           'createdAt', to_char("createdAt", ')") +
                         TIME_PATTERN + R"('), 'updatedAt', to_char("updatedAt", ')" + TIME_PATTERN + R"('))::TEXT
         FROM "Project" WHERE "id" = $1)",
                     {project_id});
  if (!row) return std::nullopt;
  return parse_sql_json(row->text(0), "Project");
}

std::optional<json::Value> find_organization_json(const AppState& state, const std::string& organization_id,
                                                  const std::string& user_id) {
  // The user is matched in the join condition, not in WHERE, so an organization he doesn't belong
  // to still comes back, with "role" null. Moved to WHERE, the test would drop that row and make
  // the organization look missing.
  auto row = sql_one(state,
                     std::string(R"(SELECT json_build_object(
           'id', o."id", 'name', o."name", 'slug', o."slug",
           'createdAt', to_char(o."createdAt", ')") +
                         TIME_PATTERN + R"('), 'updatedAt', to_char(o."updatedAt", ')" + TIME_PATTERN +
                         R"('), 'role', m."role"::TEXT)::TEXT
         FROM "Organization" o
         LEFT JOIN "OrganizationMember" m ON m."organizationId" = o."id" AND m."userId" = $2
         WHERE o."id" = $1)",
                     {organization_id, user_id});
  if (!row) return std::nullopt;
  return parse_sql_json(row->text(0), "Organization");
}

}  // namespace kovra
