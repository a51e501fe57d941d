// The statements of the project hub: posts, reviews, achievements, unlocks and the hub summary,
// with the JSON select lists they share.
#include "hub/hub_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"
#include "messages/message_json.h"
#include "messages/message_store.h"

#include <string_view>

namespace kovra {

namespace {

// Runs the hub's SQL and hands back JSON that the database has built. A statement that creates or
// changes a post, review or achievement does so in a CTE named x and selects a shared JSON
// fragment over x, so the answer shows the row as written without a second query. That row goes
// through returned_row_json or returned_row_json_if_any, which parse its first column. The joined
// statement texts are function-local statics, built at the first call and reused. No rights are
// checked here: callers must do that first, and must tie an id to its project where a statement
// matches by id alone.
constexpr int SUMMARY_POSTS = 60;

// HubPostJson, AchievementJson (without unlockedByMe; unlocks newest first when asked) and
// ReviewJson of the row aliased x.
const std::string& hub_post_json_sql() {
  // The pieces alternate key and value across the joins: the raw text stops right after
  // 'createdAt', and the timestamp expression supplies its value. json_build_object refuses an odd
  // number of arguments, so a new key must come with its value. Each column is qualified with x,
  // so the fragment fits a CTE named x as well as a table aliased x.
  static const std::string sql = join_sql(
      {R"(json_build_object('id', x.id, 'projectId', x."projectId", 'authorId', x."authorId", 'content', x.content,
         'kind', x.kind, 'releaseId', x."releaseId", 'title', x.title, 'coverUrl', x."coverUrl", 'createdAt', )",
       iso_timestamp_sql(R"(x."createdAt")"), ", 'updatedAt', ", iso_timestamp_sql(R"(x."updatedAt")"), ", 'author', ",
       message_author_json_sql(R"(x."authorId")"), ")"});
  return sql;
}

const std::string& review_json_sql() {
  static const std::string sql = join_sql(
      {R"(json_build_object('id', x.id, 'projectId', x."projectId", 'userId', x."userId", 'recommended', x.recommended,
         'body', x.body, 'createdAt', )",
       iso_timestamp_sql(R"(x."createdAt")"), ", 'updatedAt', ", iso_timestamp_sql(R"(x."updatedAt")"), ", 'user', ",
       message_author_json_sql(R"(x."userId")"), ")"});
  return sql;
}

// `extra_members` goes after "unlocks" (", 'key', expression" pairs).
std::string achievement_sql(bool order_unlocks, std::string_view extra_members = {}) {
  // The subquery is correlated on x.id, so each achievement collects its own unlocks. json_agg
  // over no rows gives NULL, and the COALESCE turns that into an empty array, so "unlocks" is an
  // array even before the first unlock. The extra members land just before the closing
  // parenthesis, which is why they must begin with a comma.
  return join_sql(
      {R"(json_build_object('id', x.id, 'projectId', x."projectId", 'title', x.title, 'description', x.description,
         'icon', x.icon, 'createdById', x."createdById", 'createdAt', )",
       iso_timestamp_sql(R"(x."createdAt")"),
       R"(, 'unlocks', COALESCE((SELECT json_agg(json_build_object('achievementId', au."achievementId",
         'userId', au."userId", 'unlockedAt', )",
       iso_timestamp_sql(R"(au."unlockedAt")"), ", 'user', ", message_author_json_sql(R"(au."userId")"), ")",
       order_unlocks ? R"( ORDER BY au."unlockedAt" DESC)" : "",
       R"() FROM "AchievementUnlock" au WHERE au."achievementId" = x.id), '[]'::json))", extra_members, ")"});
}

// Both texts are built at the first call, whichever is asked for, and the returned reference stays
// valid because they are statics. The writing statements take the unordered one, the summary's
// variant sorts.
const std::string& achievement_json_sql(bool order_unlocks) {
  static const std::string ordered = achievement_sql(true);
  static const std::string unordered = achievement_sql(false);
  return order_unlocks ? ordered : unordered;
}

// AchievementJson with unlocks newest first and unlockedByMe for the user $2 of the statement.
const std::string& achievement_seen_by_json_sql() {
  // The fragment fixes a parameter number, so a statement that embeds it must bind the user as $2,
  // as hub_summary_json does. It does not fit insert_achievement, where $2 is the project, nor
  // update_achievement_row, where $2 is the title.
  static const std::string sql =
      achievement_sql(true, R"(, 'unlockedByMe', EXISTS (SELECT 1 FROM "AchievementUnlock" mine
                                         WHERE mine."achievementId" = x.id AND mine."userId" = $2))");
  return sql;
}

}  // namespace

// For an insert or upsert, which is expected to give back its row, so a missing one is thrown as
// an error. The statement must put the JSON in its first column, the one column read.
json::Value returned_row_json(const AppState& state, std::string_view sql, const pg::Params& params,
                              std::string_view table) {
  auto row = sql_one(state, sql, params);
  if (!row) throw record_missing_error(table);
  return parse_db_json(row->text(0));
}

// For an update whose WHERE may match nothing. The empty result is passed on instead of thrown, so
// the caller chooses the refusal.
std::optional<json::Value> returned_row_json_if_any(const AppState& state, std::string_view sql,
                                                    const pg::Params& params) {
  auto row = sql_one(state, sql, params);
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

// The id and the project must match the same row, so a post of another project looks just like one
// that does not exist.
std::optional<std::string> hub_post_author_id(const AppState& state, const std::string& post_id,
                                              const std::string& project_id) {
  auto row = sql_one(state, R"(SELECT "authorId" FROM "ProjectPost" WHERE id = $1 AND "projectId" = $2)",
                     {post_id, project_id});
  if (!row) return std::nullopt;
  return row->str(0);
}

bool hub_achievement_exists(const AppState& state, const std::string& achievement_id, const std::string& project_id) {
  return sql_one(state, R"(SELECT 1 FROM "ProjectAchievement" WHERE id = $1 AND "projectId" = $2)",
                 {achievement_id, project_id})
      .has_value();
}

json::Value insert_hub_post(const AppState& state, const std::string& project_id, const std::string& author_id,
                            const std::string& content, const std::optional<std::string>& title,
                            const std::optional<std::string>& cover_url) {
  // $5 fills both time columns, so a new post has equal createdAt and updatedAt. RETURNING * also
  // brings back columns the insert does not name, such as kind and releaseId, with their table
  // defaults, and the JSON fragment reads them from x.
  static const std::string sql = join_sql({R"(WITH x AS (
        INSERT INTO "ProjectPost" (id, "projectId", "authorId", content, "createdAt", "updatedAt", title, "coverUrl")
        VALUES ($1, $2, $3, $4, $5::timestamp, $5::timestamp, $6, $7) RETURNING *)
      SELECT )",
                                           hub_post_json_sql(), " FROM x"});
  // The values stand in the order of $1 to $7; the id is made here, not by the database.
  return returned_row_json(state, sql,
                           {random_uuid_v4(), project_id, author_id, content, utc_now_millis_text(), title, cover_url},
                           "ProjectPost");
}

// The row is matched by id alone, so the caller must already know that the post belongs to the
// project and that the user may edit it.
std::optional<json::Value> update_hub_post_row(const AppState& state, const std::string& post_id,
                                               const std::string& content, const ColumnChange& title,
                                               const ColumnChange& cover_url) {
  // Content is overwritten on each update, while title and cover each take a flag and a value.
  // With title {set: true, value: none} the CASE writes NULL; with {set: false} it keeps the old
  // title. A bare COALESCE could not tell these two apart, so a title could never be cleared.
  static const std::string sql = join_sql({R"(WITH x AS (
        UPDATE "ProjectPost" SET content = $2, "updatedAt" = $3::timestamp,
          title = CASE WHEN $4::boolean THEN $5 ELSE title END,
          "coverUrl" = CASE WHEN $6::boolean THEN $7 ELSE "coverUrl" END
        WHERE id = $1 RETURNING *)
      SELECT )",
                                           hub_post_json_sql(), " FROM x"});
  return returned_row_json_if_any(state, sql,
                                  {post_id, content, utc_now_millis_text(), title.set, title.value, cover_url.set,
                                   cover_url.value});
}

// The affected count lets the caller notice that the post went away between its lookup and this
// delete.
bool delete_hub_post_row(const AppState& state, const std::string& post_id) {
  return sql_exec(state, R"(DELETE FROM "ProjectPost" WHERE id = $1)", {post_id}).affected() != 0;
}

json::Value upsert_hub_review(const AppState& state, const std::string& project_id, const std::string& user_id,
                              bool recommended, const std::optional<std::string>& body) {
  // A user has one review per project, and the ON CONFLICT needs a unique constraint on that pair.
  // A rewrite leaves id and createdAt alone and drops the fresh uuid: a review written at 10:00
  // and rewritten at 11:00 keeps its id and its 10:00 createdAt, with updatedAt 11:00. DO UPDATE
  // also makes RETURNING give a row in both cases, where DO NOTHING would give none on a conflict
  // and returned_row_json would throw. A body of none replaces the old text with NULL.
  static const std::string sql = join_sql({R"(WITH x AS (
        INSERT INTO "ProjectReview" (id, "projectId", "userId", recommended, body, "createdAt", "updatedAt")
        VALUES ($1, $2, $3, $4::boolean, $5, $6::timestamp, $6::timestamp)
        ON CONFLICT ("projectId", "userId") DO UPDATE
          SET recommended = EXCLUDED.recommended, body = EXCLUDED.body, "updatedAt" = EXCLUDED."updatedAt"
        RETURNING *)
      SELECT )",
                                           review_json_sql(), " FROM x"});
  return returned_row_json(state, sql,
                           {random_uuid_v4(), project_id, user_id, recommended, body, utc_now_millis_text()},
                           "ProjectReview");
}

// Deleting a review that does not exist is no error, and the caller is not told.
void delete_hub_review(const AppState& state, const std::string& project_id, const std::string& user_id) {
  sql_exec(state, R"(DELETE FROM "ProjectReview" WHERE "projectId" = $1 AND "userId" = $2)", {project_id, user_id});
}

json::Value insert_achievement(const AppState& state, const std::string& project_id, const std::string& created_by_id,
                               const std::string& title, const std::optional<std::string>& description,
                               const std::string& icon) {
  // A new achievement has no unlocks yet, so its "unlocks" comes out as an empty array and their
  // order does not matter.
  static const std::string sql = join_sql({R"(WITH x AS (
        INSERT INTO "ProjectAchievement" (id, "projectId", "createdById", title, description, icon, "createdAt")
        VALUES ($1, $2, $3, $4, $5, $6, $7::timestamp) RETURNING *)
      SELECT )",
                                           achievement_json_sql(false), " FROM x"});
  return returned_row_json(state, sql,
                           {random_uuid_v4(), project_id, created_by_id, title, description, icon,
                            utc_now_millis_text()},
                           "ProjectAchievement");
}

std::optional<json::Value> update_achievement_row(const AppState& state, const std::string& achievement_id,
                                                  const std::optional<std::string>& title,
                                                  const ColumnChange& description,
                                                  const std::optional<std::string>& icon) {
  // Title and icon use COALESCE, so none keeps the old value and neither can be set to NULL here.
  // Description can be cleared, so it needs the flag in $3 beside its value in $4.
  static const std::string sql = join_sql({R"(WITH x AS (
        UPDATE "ProjectAchievement" SET title = COALESCE($2, title),
          description = CASE WHEN $3::boolean THEN $4 ELSE description END, icon = COALESCE($5, icon)
        WHERE id = $1 RETURNING *)
      SELECT )",
                                           achievement_json_sql(false), " FROM x"});
  return returned_row_json_if_any(state, sql, {achievement_id, title, description.set, description.value, icon});
}

// The project is part of the WHERE, so one statement both checks and deletes, with no gap between
// a lookup and the delete.
bool delete_achievement_row(const AppState& state, const std::string& achievement_id, const std::string& project_id) {
  return sql_exec(state, R"(DELETE FROM "ProjectAchievement" WHERE id = $1 AND "projectId" = $2)",
                  {achievement_id, project_id})
             .affected() != 0;
}

bool insert_achievement_unlock(const AppState& state, const std::string& achievement_id, const std::string& user_id) {
  // The statement runs on state.db directly so that the pg::Error can be examined here and a
  // foreign key violation answered with false.
  try {
    // DO NOTHING keeps the first unlockedAt when the user already holds the achievement.
    state.db->exec(R"(INSERT INTO "AchievementUnlock" ("achievementId", "userId", "unlockedAt")
        VALUES ($1, $2, $3::timestamp) ON CONFLICT ("achievementId", "userId") DO NOTHING)",
                   {achievement_id, user_id, utc_now_millis_text()});
  } catch (const pg::Error& e) {
    // The achievement was deleted after the caller found it.
    if (e.foreign_key_violation()) return false;
    throw internal_error(e);
  }
  // The affected count is not looked at, so a new unlock and one that already existed both give
  // true.
  return true;
}

void delete_achievement_unlock(const AppState& state, const std::string& achievement_id, const std::string& user_id) {
  sql_exec(state, R"(DELETE FROM "AchievementUnlock" WHERE "achievementId" = $1 AND "userId" = $2)",
           {achievement_id, user_id});
}

// Play time joins the one-row team totals to the caller's installs. The LEFT JOIN keeps that row
// when the caller has none, so "mine" is 0 instead of the object being lost. If the caller has
// installs of 100 and 50 seconds, a second user 30 and a third 0, then mine is 150, team 180 and
// players 2. Posts are limited in an inner query before they are aggregated, with k carried along
// just for sorting; achievements and reviews are not limited.
std::string hub_summary_json(const AppState& state, const std::string& project_id, const std::string& user_id,
                             bool may_post, bool may_manage) {
  // One statement builds the whole answer, $1 the project, $2 the caller, $3 and $4 the rights.
  // Play time: the caller's seconds over all of the caller's installs, and the seconds and number
  // of the users who have played at all.
  static const std::string sql = join_sql({
      R"(SELECT json_build_object(
        'posts', (SELECT COALESCE(json_agg(p.j ORDER BY p.k DESC), '[]'::json)
                  FROM (SELECT )",
      hub_post_json_sql(), R"( AS j, x."createdAt" AS k FROM "ProjectPost" x
                        WHERE x."projectId" = $1 ORDER BY x."createdAt" DESC LIMIT )",
      std::to_string(SUMMARY_POSTS), R"() p),
        'achievements', (SELECT COALESCE(json_agg()",
      achievement_seen_by_json_sql(), R"( ORDER BY x."createdAt" ASC), '[]'::json)
                         FROM "ProjectAchievement" x WHERE x."projectId" = $1),
        'reviews', (SELECT COALESCE(json_agg()",
      review_json_sql(), R"( ORDER BY x."updatedAt" DESC), '[]'::json)
                    FROM "ProjectReview" x WHERE x."projectId" = $1),
        'playtime', (SELECT json_build_object('mine', COALESCE(SUM(i."playSeconds"), 0)::bigint,
                                              'lastPlayedAt', )",
      iso_timestamp_sql(R"(MAX(i."lastLaunchedAt"))"), R"(,
                                              'team', team.seconds, 'players', team.players)
                     FROM (SELECT COALESCE(SUM(g.seconds), 0)::bigint AS seconds, COUNT(*) AS players
                           FROM (SELECT SUM(t."playSeconds")::bigint AS seconds FROM "ReleaseInstall" t
                                 WHERE t."projectId" = $1 AND t."playSeconds" > 0 GROUP BY t."userId") g) team
                     LEFT JOIN "ReleaseInstall" i ON i."projectId" = $1 AND i."userId" = $2
                     GROUP BY team.seconds, team.players),
        'permissions', json_build_object('post', $3::boolean, 'manage', $4::boolean, 'review', true)))"});
  // The outer SELECT has no FROM, so it gives exactly one row even for a project with an empty
  // hub, and the row is read without a test.
  const auto row = sql_one(state, sql, {project_id, user_id, may_post, may_manage});
  return json::compact(row->text(0));
}

}  // namespace kovra
