// The statements of the instance as a whole: the instance settings, the count of users, the
// default organization that new users join and the member project JSON that several folders select.
#include "instance/instance_store.h"

#include "core/clock.h"
#include "core/sql.h"

#include <exception>

namespace kovra {

// Only an absent row gives the fallback: a stored empty value comes back as the empty string. The
// AppState overload below forwards its pool here, so both share this query and its error handling.
std::string get_instance_setting(const std::shared_ptr<pg::Pool>& db, const std::string& key,
                                 const std::string& fallback) {
  auto row =
      sql_call([&] { return db->fetch_optional(R"(SELECT "value" FROM "InstanceSetting" WHERE "key" = $1)", {key}); });
  if (!row) return fallback;
  return row->str(0);
}

std::string get_instance_setting(const AppState& state, const std::string& key, const std::string& fallback) {
  return get_instance_setting(state.db, key, fallback);
}

void set_instance_setting(const std::shared_ptr<pg::Pool>& db, const std::string& key, const std::string& value) {
  // A single upsert means two writers of the same new key cannot fail on a duplicate: the later
  // one overwrites the value. "updatedAt" comes from the server's clock and changes even when the
  // value is the same.
  sql_call([&] {
    return db->exec(R"(INSERT INTO "InstanceSetting" ("key", "value", "updatedAt") VALUES ($1, $2, $3::TIMESTAMP(3))
                       ON CONFLICT ("key") DO UPDATE SET "value" = EXCLUDED."value", "updatedAt" = EXCLUDED."updatedAt")",
                    {key, value, sql_timestamp(now_millis())});
  });
}

std::int64_t count_user_rows(const AppState& state) {
  // Runs without sql_call, so that a failure is caught here and becomes 0 instead of an ApiError.
  // A caller therefore cannot tell a failed count from an empty table.
  try {
    if (auto row = state.db->fetch_optional(R"(SELECT count(*) FROM "User")")) return row->i64(0);
  } catch (const std::exception&) {
  }
  return 0;
}

std::optional<OrganizationRef> first_organization(const std::shared_ptr<pg::Pool>& db) {
  // Keep this ordering the same as in join_default_organization, or the organization reported here
  // stops being the one that new users join.
  return sql_call([&]() -> std::optional<OrganizationRef> {
    auto row = db->fetch_optional(R"(SELECT "id", "name" FROM "Organization" ORDER BY "createdAt" ASC LIMIT 1)");
    if (!row) return std::nullopt;
    return OrganizationRef{row->str(0), row->str(1)};
  });
}

void join_default_organization(const std::shared_ptr<pg::Pool>& db, const std::string& user_id) {
  // The session overload has its own sql_call; this outer one also covers acquire(), which runs
  // before it. The lease lasts for that one statement.
  sql_call([&] {
    pg::Lease lease = db->acquire();
    join_default_organization(lease, user_id);
  });
}

void join_default_organization(pg::Session& db, const std::string& user_id) {
  sql_call([&] {
    // Test and insert are one statement. A membership in any organization filters out every row:
    // with A older than B, a user already in B is not added to A. Without organizations the SELECT
    // is empty and nothing is inserted. ON CONFLICT absorbs the same membership being inserted by
    // a concurrent call after the NOT EXISTS test.
    db.exec(
        R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", "role", "permissions", "deniedPermissions", "joinedAt")
                SELECT o."id", $1, 'MEMBER'::"OrganizationRole", '{}'::TEXT[], '{}'::TEXT[], $2::TIMESTAMP(3)
                FROM "Organization" o
                WHERE NOT EXISTS (SELECT 1 FROM "OrganizationMember" m WHERE m."userId" = $1)
                ORDER BY o."createdAt" ASC
                LIMIT 1
                ON CONFLICT DO NOTHING)",
        {user_id, sql_timestamp(now_millis())});
  });
}

// The query using this must name its tables p and m. A null time stays a JSON null, since to_char
// of null is null. The "Z" is literal text, with no zone conversion made here. "owner" follows the
// member's role and "primaryOwner" the project's "ownerId", so a second member with the role
// 'OWNER' gets true and false.
const char* const MEMBER_PROJECT_JSON_SQL = R"((jsonb_build_object(
    'id', p."id", 'name', p."name", 'slug', p."slug", 'description', p."description", 'engine', p."engine",
    'ownerId', p."ownerId", 'organizationId', p."organizationId", 'defaultChannelId', p."defaultChannelId",
    'coverUrl', p."coverUrl", 'iconUrl', p."iconUrl", 'libraryEnabled', p."libraryEnabled",
    'visibility', p."visibility", 'category', p."category", 'tagline', p."tagline",
    'createdAt', to_char(p."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
    'updatedAt', to_char(p."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
    'deletedAt', to_char(p."deletedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
    'purgeAt', to_char(p."purgeAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))
  || jsonb_build_object('role', m."role"::TEXT, 'owner', m."role" = 'OWNER', 'primaryOwner', p."ownerId" = m."userId"))::TEXT)";

}  // namespace kovra
