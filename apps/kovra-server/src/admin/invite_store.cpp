// The statements of a project's invites: the invite JSON, the list, rotation and revocation.
#include "admin/invite_store.h"

#include "core/error.h"
#include "core/sql.h"

namespace kovra {

namespace {

// The select-list expression that builds the ProjectInviteJson of a "ProjectInvite" row `i`.
constexpr const char* PROJECT_INVITE_JSON_SQL =
    R"(json_build_object('id', i.id, 'code', i.code, 'projectId', i."projectId", 'maxUses', i."maxUses",
         'useCount', i."useCount",
         'expiresAt', to_char(i."expiresAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'createdAt', to_char(i."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'revoked', i.revoked,
         'revokedAt', to_char(i."revokedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'createdBy', (SELECT json_build_object('id', u.id, 'displayName', u."displayName")
                       FROM "User" u WHERE u.id = i."createdById")))";

}  // namespace

// Throws when no row has the id, so a caller gets either a full invite object or an exception,
// never JSON null. A revoked invite is loaded like any other.
json::Value load_invite_json(const AppState& state, const std::string& invite_id) {
  // Built once, on the first call, and reused after that; only the id varies, and it travels as
  // $1.
  static const std::string sql =
      join_sql({"SELECT ", PROJECT_INVITE_JSON_SQL, R"( FROM "ProjectInvite" i WHERE i.id = $1)"});
  auto row = sql_one(state, sql, {invite_id});
  if (!row) throw record_missing_error("ProjectInvite");
  return parse_db_json(row->text(0));
}

json::Value list_project_invites(const AppState& state, const std::string& project_id, bool include_revoked) {
  // The revoked filter is part of the statement: with $2 true the OR holds for every row, with
  // false only rows that are not revoked pass. One statement text therefore serves both listings.
  static const std::string sql = join_sql({"SELECT ", PROJECT_INVITE_JSON_SQL, R"(::text FROM "ProjectInvite" i
         WHERE i."projectId" = $1 AND ($2::boolean OR NOT i.revoked)
         ORDER BY i."createdAt" DESC)"});
  return parse_db_json_rows(sql_all(state, sql, {project_id, include_revoked}));
}

// Runs on the caller's session, so the revocation commits or rolls back with whatever else the
// caller does there. An invite with "maxUses" 5, or one with an expiry, stays valid, because both
// columns must be null to match.
void revoke_open_invites(pg::Session& tx, const std::string& project_id) {
  tx.exec(R"(UPDATE "ProjectInvite" SET revoked = true, "revokedAt" = $2::timestamp
               WHERE "projectId" = $1 AND NOT revoked AND "maxUses" IS NULL AND "expiresAt" IS NULL)",
          {project_id, utc_now_millis_text()});
}

bool revoke_project_invite(const AppState& state, const std::string& invite_id, const std::string& project_id) {
  // A second revocation still matches the row, and COALESCE keeps the first "revokedAt". The count
  // is then 1 again, so repeating the call returns true; false means only that the id and project
  // match no row.
  const pg::Result changed =
      sql_exec(state, R"(UPDATE "ProjectInvite" SET revoked = true, "revokedAt" = COALESCE("revokedAt", $3::timestamp)
                         WHERE id = $1 AND "projectId" = $2)",
               {invite_id, project_id, utc_now_millis_text()});
  return changed.affected() != 0;
}

}  // namespace kovra
