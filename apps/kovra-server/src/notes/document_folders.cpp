// Document folders: one flat list per project, names unique without regard to letter case.
#include "access/perm.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/response.h"
#include "core/trim.h"
#include "notes/document_routes.h"
#include "notes/documents.h"
#include "projects/project_rules.h"
#include "projects/project_store.h"

#include <optional>
#include <string>

namespace kovra {

namespace {

using Response = http::Response;

// Counted on the name as sent, before trimming, so surrounding blanks use up part of the limit.
constexpr std::size_t MAX_NAME_LENGTH = 80;

// Written against the alias f: a statement that uses it must call its folder row or CTE by that
// name.
const char* const FOLDER_JSON_SQL =
    R"(json_build_object('id', f.id, 'projectId', f."projectId", 'name', f.name, 'position', f.position,
         'createdAt', to_char(f."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'updatedAt', to_char(f."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')))";

// "name": a string of 1 to 80 characters as sent.
void check_name_field(const json::Value& body) {
  // A missing member is a null pointer, so it is tested before is_string. A missing or non-text
  // name counts as length 0, which fails the length rule as well as the type rule.
  const json::Value* name = find_member(body, "name");
  const bool text = name && name->is_string();
  const std::size_t count = text ? text_length_count(name->get_ref<const std::string&>()) : 0;
  FieldErrors errors;
  push_field_error(errors, "name", {{text, {}}, {count >= 1 && count <= MAX_NAME_LENGTH, {}}});
  check_fields(std::move(errors));
}

// The trimmed name that is tested and stored.
std::string validate_folder_name(const json::Value& body) {
  // Must run before the next line, which dereferences the member and reads it as a string without
  // testing either.
  check_name_field(body);
  // Trimming can still empty a name that passed the length rule: three spaces count as 3
  // characters, then become an empty name and get the 400 below. "  Plans " is stored as "Plans".
  std::string name(trim_text(find_member(body, "name")->get_ref<const std::string&>()));
  if (name.empty()) throw api_error(400, "DOCUMENT_FOLDER_NAME", "Klasör adı boş bırakılamaz.");
  return name;
}

// Whether another folder of the project has the name, letter case aside and every character
// standing for itself.
bool find_document_folder_by_name(pg::Session& db, const std::string& project_id, const std::string& name,
                                  const std::optional<std::string>& except_id) {
  // Without literal_like_pattern a folder called "50%" would match any name starting with "50". A
  // null $3 means that no folder is exempt; the cast lets PostgreSQL type the parameter in that
  // case.
  return sql_one(db, R"(SELECT 1 FROM "ProjectDocumentFolder"
        WHERE "projectId" = $1 AND name ILIKE $2 ESCAPE '\' AND ($3::text IS NULL OR id <> $3) LIMIT 1)",
                 {project_id, literal_like_pattern(name), except_id})
      .has_value();
}

// Shared by creation and renaming, and thrown inside their transactions before the folder is
// written.
ApiError folder_exists() { return api_error(400, "DOCUMENT_FOLDER_EXISTS", "Bu adda bir klasör zaten var."); }

Response list_document_folders(Frame& f, AppState& state) {
  const DocumentPath path = read_document_path(f);
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  static const std::string sql = join_sql({"SELECT ", FOLDER_JSON_SQL, R"( FROM "ProjectDocumentFolder" f
      WHERE f."projectId" = $1 ORDER BY f.position ASC, f."createdAt" ASC)"});
  return json_ok(parse_db_json_rows(sql_all(state, sql, {path.project_id})));
}

// Creation and rename test the names under the project's lock, so that two requests cannot both
// find a name free and both take it.
Response create_document_folder(Frame& f, AppState& state) {
  const DocumentPath path = read_document_path(f);
  const json::Value& body = f.body;
  // The shape of the body is checked before the project, the trimmed name only after it. A
  // malformed name is thus reported first, while a blank one is reported only to a caller who
  // passed the project check.
  check_name_field(body);
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  const std::string name = validate_folder_name(body);
  // The CTE exposes the inserted row as f to the JSON fragment, so a single statement both writes
  // the folder and returns it. $5 serves both timestamps.
  static const std::string sql = join_sql({R"(WITH f AS (
        INSERT INTO "ProjectDocumentFolder" (id, "projectId", name, position, "createdAt", "updatedAt")
        VALUES ($1, $2, $3, $4, $5::timestamp, $5::timestamp) RETURNING *)
      SELECT )",
                                           FOLDER_JSON_SQL, " FROM f"});
  json::Value folder = sql_transaction(state, [&](pg::Transaction& tx) {
    // Taken before the name test and the count, which would otherwise describe a state that
    // another request may change before the insert.
    lock_project_layout(tx, path.project_id);
    if (find_document_folder_by_name(tx, path.project_id, name, std::nullopt)) throw folder_exists();
    // Counting from 0, the number of existing folders is the position after the last one: two
    // folders at 0 and 1 give 2.
    const std::int64_t position =
        sql_one(tx, R"(SELECT count(*) FROM "ProjectDocumentFolder" WHERE "projectId" = $1)", {path.project_id})
            ->i64(0);
    auto row = sql_one(tx, sql, {random_uuid_v4(), path.project_id, name, position, utc_now_millis_text()});
    if (!row) throw record_missing_error("ProjectDocumentFolder");
    return parse_db_json(row->text(0));
  });
  return json_response(201, folder);
}

Response rename_document_folder(Frame& f, AppState& state) {
  const DocumentPath path = read_document_path(f, "folderId");
  const json::Value& body = f.body;
  check_name_field(body);
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  // Needed because the update below selects by folder id without looking at the project.
  require_document_folder(state, path.project_id, path.target);
  const std::string name = validate_folder_name(body);
  static const std::string sql = join_sql({R"(WITH f AS (
        UPDATE "ProjectDocumentFolder" SET name = $2, "updatedAt" = $3::timestamp WHERE id = $1 RETURNING *)
      SELECT )",
                                           FOLDER_JSON_SQL, " FROM f"});
  json::Value folder = sql_transaction(state, [&](pg::Transaction& tx) {
    lock_project_layout(tx, path.project_id);
    // The target is exempt from the test, so a folder can keep its name or change only its letter
    // case.
    if (find_document_folder_by_name(tx, path.project_id, name, path.target)) throw folder_exists();
    auto row = sql_one(tx, sql, {path.target, name, utc_now_millis_text()});
    // The folder was checked before the transaction began and may have been deleted since; the
    // update then returns no row.
    if (!row) throw record_missing_error("ProjectDocumentFolder");
    return parse_db_json(row->text(0));
  });
  return json_ok(folder);
}

Response delete_document_folder(Frame& f, AppState& state) {
  const DocumentPath path = read_document_path(f, "folderId");
  require_document_project(state, path.organization_id, path.project_id, path.user_id);
  require_document_folder(state, path.project_id, path.target);
  sql_transaction(state, [&](pg::Transaction& tx) {
    // The documents leave the folder before it is deleted, and both statements share a
    // transaction, so a failure cannot leave the folder standing with its documents already taken
    // out. The documents themselves are kept.
    sql_exec(tx, R"(UPDATE "ProjectDocument" SET "folderId" = NULL, "updatedAt" = $3::timestamp
                    WHERE "projectId" = $1 AND "folderId" = $2)",
             {path.project_id, path.target, utc_now_millis_text()});
    sql_exec(tx, R"(DELETE FROM "ProjectDocumentFolder" WHERE id = $1)", {path.target});
  });
  return json_ok(json_object({{"ok", true}}));
}

}  // namespace

// The {folderId} segment has to match the name read by the rename and delete handlers. The body
// routes use the untyped json_body because those handlers validate f.body themselves.
void add_document_folder_routes(RouteTable& routes, const std::string& base) {
  const std::string folders = base + "/folders";
  routes.get(folders, "list_document_folders", list_document_folders).bearer().path();
  routes.post(folders, "create_document_folder", create_document_folder).bearer().path().json_body();
  routes.patch(folders + "/{folderId}", "rename_document_folder", rename_document_folder).bearer().path().json_body();
  routes.del(folders + "/{folderId}", "delete_document_folder", delete_document_folder).bearer().path();
}

}  // namespace kovra
