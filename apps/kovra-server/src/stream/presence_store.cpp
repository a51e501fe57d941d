// The statements of presence: stored statuses and preferences, and the relations behind the
// presence audiences.
#include "stream/presence_store.h"

#include "core/sql.h"

#include <cstddef>
#include <string_view>

namespace kovra {

namespace {

// Runs the SQL behind presence: it reads and writes users' stored status and preference, and
// fetches the relation rows that audiences are built from. The two templates hold what the pool
// and transaction variants share, so a publication batch reads and writes the same way with or
// without a cluster. Id lists travel as one array parameter, so one statement serves a batch of
// whatever size.
constexpr std::string_view PRESENCE_ROWS_SQL =
    R"(SELECT id, "status"::text, "statusPreference" FROM "User" WHERE id = ANY($1::text[]))";

template <class Db>
std::unordered_map<std::string, StoredPresence> fetch_presence_rows(Db& db, std::string_view sql,
                                                                    const std::vector<std::string>& user_ids) {
  std::unordered_map<std::string, StoredPresence> rows;
  // The indexes follow the column order of the SELECT: id, status, preference. An id without a row
  // is simply absent from the map, which prepare_publications takes as nothing to send.
  for (const auto& row : db.fetch_all(sql, {pg::text_array(user_ids)}))
    rows.emplace(row.str(0), StoredPresence{row.str(1), row.str(2)});
  return rows;
}

template <class Db>
void exec_presence_statuses(Db& db, const std::vector<std::string>& user_ids,
                            const std::vector<std::string>& statuses) {
  // unnest pairs the arrays by position: {a,b} with {ONLINE,AWAY} gives (a,ONLINE) and (b,AWAY).
  // Each id may appear only once, since with two statuses for one row PostgreSQL does not say
  // which wins; the `changed` set in prepare_publications ensures that.
  db.exec(R"(UPDATE "User" u SET "status" = v.status::"UserStatus", "updatedAt" = CURRENT_TIMESTAMP
               FROM unnest($1::text[], $2::text[]) AS v(id, status) WHERE u.id = v.id)",
          {pg::text_array(user_ids), pg::text_array(statuses)});
}

}  // namespace

std::unordered_map<std::string, StoredPresence> read_presence_rows(const AppState& state,
                                                                   const std::vector<std::string>& user_ids) {
  return fetch_presence_rows(*state.db, PRESENCE_ROWS_SQL, user_ids);
}

std::unordered_map<std::string, StoredPresence> lock_presence_rows(pg::Session& tx,
                                                                   const std::vector<std::string>& user_ids) {
  // Two transactions with overlapping users, say {a,b} and {b,a}, both lock a first, so one waits
  // instead of the two deadlocking. The locks last until the transaction ends.
  static const std::string locking = std::string(PRESENCE_ROWS_SQL) + " ORDER BY id FOR UPDATE";
  return fetch_presence_rows(tx, locking, user_ids);
}

void write_presence_statuses(const AppState& state, const std::vector<std::string>& user_ids,
                             const std::vector<std::string>& statuses) {
  exec_presence_statuses(*state.db, user_ids, statuses);
}

void write_presence_statuses(pg::Session& tx, const std::vector<std::string>& user_ids,
                             const std::vector<std::string>& statuses) {
  exec_presence_statuses(tx, user_ids, statuses);
}

std::optional<std::string> read_presence_preference(const AppState& state, const std::string& user_id) {
  if (auto row = state.db->fetch_optional(R"(SELECT "statusPreference" FROM "User" WHERE "id" = $1)", {user_id}))
    return row->str(0);
  return std::nullopt;
}

std::unordered_map<std::string, std::string> read_presence_preferences(const AppState& state,
                                                                       const std::vector<std::string>& user_ids) {
  std::unordered_map<std::string, std::string> preferences;
  // send_presence_snapshot skips a user missing here just as it skips an invisible one.
  for (const auto& row :
       state.db->fetch_all(R"(SELECT "id", "statusPreference" FROM "User" WHERE "id" = ANY($1::text[]))",
                           {pg::text_array(user_ids)}))
    preferences.emplace(row.str(0), row.str(1));
  return preferences;
}

void write_presence_preference(const AppState& state, const std::string& user_id, const std::string& preference) {
  // The text is stored as given; on_presence_prefer checks it against the four accepted names
  // first.
  state.db->exec(R"(UPDATE "User" SET "statusPreference" = $2, "updatedAt" = CURRENT_TIMESTAMP WHERE "id" = $1)",
                 {user_id, preference});
}

std::vector<pg::Row> read_presence_relations(const AppState& state, const std::vector<std::string>& users,
                                             const std::vector<std::string>& online) {
  // The first column tells how to read the other two. Deleted projects drop out in `mine`, so
  // their members do too. Friendships match in either direction and are not narrowed to online
  // users in either form of the statement.
  static constexpr std::string_view sql = R"(WITH mine AS (
           SELECT pm."userId", pm."projectId" FROM "ProjectMember" pm
           JOIN "Project" p ON p.id = pm."projectId" AND p."deletedAt" IS NULL
           WHERE pm."userId" = ANY($1::text[]))
         SELECT 'P', "userId", "projectId" FROM mine
         UNION ALL
         SELECT 'M', o."projectId", o."userId" FROM "ProjectMember" o
           WHERE o."projectId" IN (SELECT "projectId" FROM mine) {online}
         UNION ALL
         SELECT 'F', f."requesterId", f."addresseeId" FROM "Friendship" f
           WHERE f.status = 'ACCEPTED' AND (f."requesterId" = ANY($1::text[]) OR f."addresseeId" = ANY($1::text[])))";
  constexpr std::size_t ONLINE_LOOKUPS = 64;
  static const std::string looked_up =
      fill_sql(sql, {{"{online}", R"(AND o."userId" IN (SELECT unnest($2::text[])))"}});
  static const std::string ranged = fill_sql(sql, {{"{online}", ""}});
  // 64 online users still take the look-up, 65 the range read. The ranged text has no $2, so it
  // gets one parameter, and its 'M' rows include offline members.
  return online.size() <= ONLINE_LOOKUPS
             ? state.db->fetch_all(looked_up, {pg::text_array(users), pg::text_array(online)})
             : state.db->fetch_all(ranged, {pg::text_array(users)});
}

}  // namespace kovra
