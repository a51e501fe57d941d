// Statements of a user's preferences: the JSON, the list, the upsert and the hidden channels.
#include "projects/preference_store.h"

#include "core/error.h"
#include "core/sql.h"

namespace kovra {

// The expression reads its columns through the alias `up`, so each statement that embeds it must
// give its row source that name: the list aliases the table, the upsert names its WITH query so.
const char* const USER_PREFERENCE_JSON_SQL =
    R"(json_build_object('kind', up.kind, 'targetId', up."targetId", 'scope', up.scope, 'starred', up.starred,
         'notify', up.notify, 'hidden', up.hidden))";

json::Value list_user_preferences(const AppState& state, const std::string& user_id,
                                  const std::string& organization_id) {
  // Built on the first call and reused; the values travel as parameters, so the text is the same
  // for each caller. There is no ORDER BY, so the order of the rows is not fixed.
  static const std::string sql =
      join_sql({"SELECT ", USER_PREFERENCE_JSON_SQL,
                R"( FROM "UserPreference" up WHERE up."userId" = $1 AND up."organizationId" = $2)"});
  return parse_db_json_rows(sql_all(state, sql, {user_id, organization_id}));
}

json::Value upsert_preference(const AppState& state, const PreferenceWrite& preference) {
  // An absent member arrives as NULL in $5 to $7, and COALESCE gives it a default on insert but
  // the stored value on conflict. With a stored row of starred = true and a write of only notify =
  // 'MUTED', starred stays true and notify becomes 'MUTED'. $8 is one time for both branches.
  static const std::string sql = join_sql({R"(WITH up AS (
        INSERT INTO "UserPreference" ("userId", "organizationId", kind, "targetId", starred, notify, hidden,
                                      "updatedAt", scope)
        VALUES ($1, $2, $3, $4, COALESCE($5::boolean, false), COALESCE($6, 'MENTIONS'), COALESCE($7::boolean, false),
                $8::timestamp(3), $9)
        ON CONFLICT ("userId", kind, "targetId", scope) DO UPDATE SET
          starred = COALESCE($5::boolean, "UserPreference".starred),
          notify = COALESCE($6, "UserPreference".notify),
          hidden = COALESCE($7::boolean, "UserPreference".hidden),
          "updatedAt" = $8::timestamp(3)
        RETURNING *)
      SELECT )",
                                           USER_PREFERENCE_JSON_SQL, " FROM up"});
  // DO UPDATE makes RETURNING give a row for an existing preference too; with DO NOTHING a
  // conflict would return none and end in the error below.
  auto row =
      sql_one(state, sql,
              {preference.user_id, preference.organization_id, preference.kind, preference.target_id,
               preference.starred, preference.notify, preference.hidden, utc_now_millis_text(), preference.scope});
  if (!row) throw record_missing_error("UserPreference");
  return parse_db_json(row->text(0));
}

// As a set, a channel stored under more than one scope counts once, and callers can test many
// channels against a single query.
std::unordered_set<std::string> hidden_channel_ids(const AppState& state, const std::string& user_id,
                                                   const std::string& organization_id) {
  std::unordered_set<std::string> hidden;
  for (const auto& row : sql_all(state,
                                 R"(SELECT "targetId" FROM "UserPreference"
              WHERE "userId" = $1 AND "organizationId" = $2 AND kind = 'CHANNEL' AND hidden = true)",
                                 {user_id, organization_id})) {
    hidden.insert(row.str(0));
  }
  return hidden;
}

}  // namespace kovra
