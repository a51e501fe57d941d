// The statements of the project notes: a note, the caller's pages, creation, the versioned update
// and deletion.
#include "notes/note_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"

namespace kovra {

namespace {

// The select-list expression that builds the ProjectNoteJson of a "ProjectNote" row `n`: every
// statement that reads or writes a note answers with it.
const std::string& project_note_json_sql() {
  // Held in a function-local static, built on first use, because the statements of the other
  // functions are joined from it. The row must be called `n` wherever this is used. The "Z" is
  // literal text: to_char converts no time zone here. When the author has no "User" row, the
  // subselect makes 'author' null.
  static const std::string sql =
      R"(json_build_object('id', n.id, 'projectId', n."projectId", 'authorId', n."authorId", 'title', n.title,
         'body', n.body, 'visibility', n.visibility, 'pinned', n.pinned, 'version', n.version,
         'createdAt', to_char(n."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'updatedAt', to_char(n."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'author', (SELECT json_build_object('id', a.id, 'username', a.username, 'displayName', a."displayName",
                                             'avatarUrl', a."avatarUrl") FROM "User" a WHERE a.id = n."authorId")))";
  return sql;
}

const std::string& select_note_sql() {
  static const std::string sql =
      join_sql({"SELECT ", project_note_json_sql(), R"( FROM "ProjectNote" n WHERE n.id = $1 AND n."projectId" = $2)"});
  return sql;
}

}  // namespace

std::optional<json::Value> find_note(const AppState& state, const std::string& note_id, const std::string& project_id) {
  auto row = sql_one(state, select_note_sql(), {note_id, project_id});
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

json::Value visible_notes(const AppState& state, const std::string& project_id, const std::string& user_id,
                          std::int64_t limit, const std::optional<std::string>& before) {
  // The parentheses around the OR are needed: AND binds tighter, so without them the user's own
  // notes from other projects would be listed too.
  static const char* const visible = R"( FROM "ProjectNote" n
      WHERE n."projectId" = $1 AND (n.visibility = 'TEAM' OR n."authorId" = $2))";
  static const char* const order = R"( ORDER BY n.pinned DESC, n."updatedAt" DESC LIMIT $3::bigint)";
  // Both statements share $1 to $3, and only the older page adds $4, so each needs its own
  // parameter list below.
  static const std::string first_page = join_sql({"SELECT ", project_note_json_sql(), visible, order});
  static const std::string older =
      join_sql({"SELECT ", project_note_json_sql(), visible, R"( AND n."updatedAt" < $4::timestamp)", order});
  const auto rows = before ? sql_all(state, older, {project_id, user_id, limit, *before})
                           : sql_all(state, first_page, {project_id, user_id, limit});
  return parse_db_json_rows(rows);
}

// The inserted row is returned under the name `n`, so one statement both writes the note and
// builds its JSON. $8 fills both timestamps, which makes them exactly equal.
json::Value insert_note(const AppState& state, const NewNote& note) {
  static const std::string sql = join_sql({R"(WITH n AS (
        INSERT INTO "ProjectNote" (id, "projectId", "authorId", title, body, visibility, pinned, version, "createdAt",
                                   "updatedAt")
        VALUES ($1, $2, $3, $4, $5, $6, $7, 1, $8::timestamp, $8::timestamp) RETURNING *)
      SELECT )",
                                           project_note_json_sql(), " FROM n"});
  auto row = sql_one(state, sql,
                     {random_uuid_v4(), note.project_id, note.author_id, note.title, note.body, note.visibility,
                      note.pinned, utc_now_millis_text()});
  if (!row) throw record_missing_error("ProjectNote");
  return parse_db_json(row->text(0));
}

// Null parameters fall through COALESCE to the stored column, so no field can be set to null here,
// while a false pinned is not null and is written. The version goes from 3 to 4, and from 0 to 2
// because GREATEST lifts it to 1 first. The row is found by id alone, so the caller must already
// have tested the project and the rights.
std::optional<json::Value> write_note(const AppState& state, const std::string& note_id, const NoteChanges& changes,
                                      const std::optional<std::int64_t>& version) {
  // An edit made from a version the row no longer has must not overwrite the edit that moved it
  // on: the version test is repeated in the statement, and the version written follows the row.
  static const std::string sql = join_sql({R"(WITH n AS (
        UPDATE "ProjectNote" SET title = COALESCE($2, title), body = COALESCE($3, body),
          visibility = COALESCE($4, visibility), pinned = COALESCE($5::boolean, pinned),
          version = GREATEST(version, 1) + 1, "updatedAt" = $6::timestamp
        WHERE id = $1 AND ($7::integer IS NULL OR version = $7::integer) RETURNING *)
      SELECT )",
                                           project_note_json_sql(), " FROM n"});
  // The order of the values must follow $1 to $7. An absent version becomes null, which switches
  // the version test off.
  auto row = sql_one(state, sql,
                     {note_id, changes.title, changes.body, changes.visibility, changes.pinned, utc_now_millis_text(),
                      version});
  // No row means the note is gone or, when a version was given, that the row has another one; the
  // caller has to find out which.
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

// Tests neither project nor author, so load_note and require_note_rights must come before it. The
// affected count shows whether a row was there to delete.
void remove_note(const AppState& state, const std::string& note_id) {
  if (sql_exec(state, R"(DELETE FROM "ProjectNote" WHERE id = $1)", {note_id}).affected() == 0) {
    throw record_missing_error("ProjectNote");
  }
}

}  // namespace kovra
