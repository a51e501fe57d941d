// The statements of the document folders: the list, the folder and name tests, creation, renaming
// and deletion.
#include "notes/document_folder_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"
#include "projects/project_rules.h"
#include "projects/projects.h"

namespace kovra {

namespace {

// The JSON of a "ProjectDocumentFolder" row `f`.
const char* const FOLDER_JSON_SQL =
    R"(json_build_object('id', f.id, 'projectId', f."projectId", 'name', f.name, 'position', f.position,
         'createdAt', to_char(f."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'updatedAt', to_char(f."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')))";

// The one row of a statement that writes the folder `f` and selects its JSON.
json::Value written_folder(const std::optional<pg::Row>& row) {
  // An update that matches no row returns none, for instance when the folder was deleted after the
  // caller's check.
  if (!row) throw record_missing_error("ProjectDocumentFolder");
  return parse_db_json(row->text(0));
}

}  // namespace

// Deletion does not renumber the remaining folders, so two can share a position: after 0, 1, 2
// loses 1, the count gives the next folder 2 again. The creation time then settles their order.
json::Value project_document_folders(const AppState& state, const std::string& project_id) {
  static const std::string sql = join_sql({"SELECT ", FOLDER_JSON_SQL, R"( FROM "ProjectDocumentFolder" f
      WHERE f."projectId" = $1 ORDER BY f.position ASC, f."createdAt" ASC)"});
  return parse_db_json_rows(sql_all(state, sql, {project_id}));
}

// Both conditions are needed: an id that exists in another project must count as not found.
bool project_has_document_folder(const AppState& state, const std::string& project_id, const std::string& folder_id) {
  return sql_one(state, R"(SELECT id FROM "ProjectDocumentFolder" WHERE id = $1 AND "projectId" = $2)",
                 {folder_id, project_id})
      .has_value();
}

// ILIKE ignores letter case, and the name goes through literal_like_pattern because % and _ would
// otherwise act as wildcards. The cast gives $3 a type when it is null; the IS NULL branch is
// needed because id <> null is never true and would hide every match.
bool document_folder_name_taken(pg::Session& db, const std::string& project_id, const std::string& name,
                                const std::optional<std::string>& except_id) {
  return sql_one(db, R"(SELECT 1 FROM "ProjectDocumentFolder"
        WHERE "projectId" = $1 AND name ILIKE $2 ESCAPE '\' AND ($3::text IS NULL OR id <> $3) LIMIT 1)",
                 {project_id, literal_like_pattern(name), except_id})
      .has_value();
}

// count(*) without grouping yields exactly one row even for a project with no folders, so the
// result can be dereferenced directly.
std::int64_t count_document_folders(pg::Session& db, const std::string& project_id) {
  return sql_one(db, R"(SELECT count(*) FROM "ProjectDocumentFolder" WHERE "projectId" = $1)", {project_id})->i64(0);
}

// The insert sits in a CTE named f so that the shared JSON fragment, written for the alias f, can
// read the returned row. One parameter fills both timestamps, which makes them equal at creation.
json::Value insert_document_folder(pg::Session& db, const std::string& project_id, const std::string& name,
                                   std::int64_t position) {
  static const std::string sql = join_sql({R"(WITH f AS (
        INSERT INTO "ProjectDocumentFolder" (id, "projectId", name, position, "createdAt", "updatedAt")
        VALUES ($1, $2, $3, $4, $5::timestamp, $5::timestamp) RETURNING *)
      SELECT )",
                                           FOLDER_JSON_SQL, " FROM f"});
  return written_folder(sql_one(db, sql, {random_uuid_v4(), project_id, name, position, utc_now_millis_text()}));
}

// The row is chosen by id only, so the caller must have established that the folder belongs to the
// project and that the name is free.
json::Value write_document_folder_name(pg::Session& db, const std::string& folder_id, const std::string& name) {
  static const std::string sql = join_sql({R"(WITH f AS (
        UPDATE "ProjectDocumentFolder" SET name = $2, "updatedAt" = $3::timestamp WHERE id = $1 RETURNING *)
      SELECT )",
                                           FOLDER_JSON_SQL, " FROM f"});
  return written_folder(sql_one(db, sql, {folder_id, name, utc_now_millis_text()}));
}

void remove_document_folder(pg::Session& tx, const std::string& project_id, const std::string& folder_id) {
  // Documents are released first, so that none points at the folder when its row goes. Only the
  // documents in this folder get a new updatedAt.
  sql_exec(tx, R"(UPDATE "ProjectDocument" SET "folderId" = NULL, "updatedAt" = $3::timestamp
                    WHERE "projectId" = $1 AND "folderId" = $2)",
           {project_id, folder_id, utc_now_millis_text()});
  sql_exec(tx, R"(DELETE FROM "ProjectDocumentFolder" WHERE id = $1)", {folder_id});
}

}  // namespace kovra
