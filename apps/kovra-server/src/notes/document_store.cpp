// The statements of the project documents and their sharing: the list, a document with its
// permissions, its JSON for a viewer, creation, update, deletion, the people of the sharing view and
// the permissions.
#include "notes/document_store.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/sql.h"

namespace kovra {

namespace {

// {"id", "displayName", "username", "avatarUrl"} of the "User" row `u`.
#define DOCUMENT_USER_SQL \
  R"(json_build_object('id', u.id, 'displayName', u."displayName", 'username', u.username, 'avatarUrl', u."avatarUrl"))"

// The select-list expression that builds the ProjectDocumentJson of a "ProjectDocument" row `d`
// for the viewer whose id is the statement's first parameter.
const char* const PROJECT_DOCUMENT_JSON_SQL =
    R"(json_build_object('id', d.id, 'projectId', d."projectId", 'ownerId', d."ownerId", 'folderId', d."folderId",
         'title', d.title, 'kind', d.kind, 'content', d.content,
         'createdAt', to_char(d."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'updatedAt', to_char(d."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'owner', (SELECT )" DOCUMENT_USER_SQL R"( FROM "User" u WHERE u.id = d."ownerId"),
         'access', CASE WHEN d."ownerId" = $1 THEN 'OWNER' ELSE (
           SELECT dp.access FROM "DocumentPermission" dp WHERE dp."documentId" = d.id AND dp."userId" = $1) END))";

// The one row of a statement that writes the document `d` and selects its ProjectDocumentJson.
json::Value written_document(const std::optional<pg::Row>& row) {
  // An INSERT with RETURNING yields the row it wrote, so an empty result here is treated as an
  // internal failure and not as an ordinary outcome.
  if (!row) throw record_missing_error("ProjectDocument");
  return parse_db_json(row->text(0));
}

}  // namespace

// Parses the stored text anew on each call, so a caller that needs the value more than once should
// keep the result.
json::Value LoadedDocument::content() const { return parse_db_json(content_text); }

std::optional<LoadedDocument> find_project_document(const AppState& state, const std::string& document_id,
                                                    const std::string& project_id) {
  // The permissions are folded into one JSON array of [userId, access] pairs, so the document and
  // its sharing come from a single statement and a single row. json_agg over no rows gives NULL;
  // COALESCE turns that into [], which lets the loop below run zero times for an unshared
  // document.
  auto row = sql_one(state, R"(SELECT d.id, d."ownerId", d.title, d.content,
        COALESCE((SELECT json_agg(json_build_array(dp."userId", dp.access)) FROM "DocumentPermission" dp
                  WHERE dp."documentId" = d.id), '[]'::json)
      FROM "ProjectDocument" d WHERE d.id = $1 AND d."projectId" = $2)",
                     {document_id, project_id});
  if (!row) return std::nullopt;
  // The values follow the member order of LoadedDocument; the two empty braces are permissions,
  // filled just below, and access, which the caller has to work out from owner_id and permissions.
  LoadedDocument document{row->str(0), row->str(1), row->str(2), row->str(3), {}, {}};
  for (const auto& pair : parse_db_json(row->text(4))) {
    document.permissions.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  }
  return document;
}

std::vector<std::string> load_document_owner_and_permissions(const AppState& state, const std::string& document_id) {
  std::vector<std::string> out;
  // The LEFT JOIN keeps one row, with a null userId, for a document that has no permissions, so
  // its owner is still returned. The owner repeats on each row and is taken from the first: rows
  // (A, B) and (A, C) give A, B, C.
  for (const auto& row : sql_all(state, R"(SELECT d."ownerId", dp."userId" FROM "ProjectDocument" d
        LEFT JOIN "DocumentPermission" dp ON dp."documentId" = d.id WHERE d.id = $1)",
                                 {document_id})) {
    if (out.empty()) out.push_back(row.str(0));
    if (!row.is_null(1)) out.push_back(row.str(1));
  }
  return out;
}

json::Value project_document_json_sql(const AppState& state, const std::string& document_id,
                                      const std::string& viewer_id) {
  static const std::string sql =
      join_sql({"SELECT ", PROJECT_DOCUMENT_JSON_SQL, R"( FROM "ProjectDocument" d WHERE d.id = $2)"});
  // The viewer has to come first, because the shared JSON expression compares against $1; the
  // document id is therefore $2. The same order binds the other statements that embed that
  // expression.
  auto row = sql_one(state, sql, {viewer_id, document_id});
  if (!row) throw record_missing_error("ProjectDocument");
  return parse_db_json(row->text(0));
}

json::Value visible_documents(const AppState& state, const std::string& user_id, const std::string& project_id) {
  // The WHERE clause admits a document only to its owner or a permission holder, so the access
  // computed in the JSON is not null for these rows. EXISTS tests for the permission without
  // joining, which keeps each document to one row.
  static const std::string sql = join_sql({"SELECT ", PROJECT_DOCUMENT_JSON_SQL, R"( FROM "ProjectDocument" d
      WHERE d."projectId" = $2 AND (d."ownerId" = $1 OR EXISTS (
        SELECT 1 FROM "DocumentPermission" dp WHERE dp."documentId" = d.id AND dp."userId" = $1))
      ORDER BY d."updatedAt" DESC)"});
  return parse_db_json_rows(sql_all(state, sql, {user_id, project_id}));
}

std::optional<json::Value> insert_document(const AppState& state, const NewDocument& document) {
  // The CTE is named d because the shared JSON expression reads its columns through that alias.
  // Selecting from the RETURNING rows matters: in PostgreSQL the outer SELECT would not see the
  // new row in the table itself. As $1 is both owner and viewer, the returned access is "OWNER".
  static const std::string sql = join_sql({R"(WITH d AS (
        INSERT INTO "ProjectDocument" (id, "projectId", "ownerId", "folderId", title, kind, content, "createdAt",
                                       "updatedAt")
        VALUES ($2, $3, $1, $4, $5, $6, $7::jsonb, $8::timestamp, $8::timestamp) RETURNING *)
      SELECT )",
                                           PROJECT_DOCUMENT_JSON_SQL, " FROM d"});
  std::optional<pg::Row> row;
  try {
    // $8 is bound once and used for both timestamps, so createdAt and updatedAt are equal on a new
    // document.
    row = state.db->fetch_optional(sql, {document.owner_id, random_uuid_v4(), document.project_id, document.folder_id,
                                         document.title, document.kind, document.content, utc_now_millis_text()});
  } catch (const pg::Error& e) {
    // A foreign key violation becomes none, so the caller can answer for a vanished folder or
    // project; other database errors become internal errors.
    if (e.foreign_key_violation()) return std::nullopt;
    throw internal_error(e);
  }
  return written_document(row);
}

std::optional<json::Value> write_document(const AppState& state, const std::string& viewer_id,
                                          const std::string& document_id, const DocumentChanges& changes) {
  // A null $3 or $4 keeps the stored title or content, so neither can be cleared to NULL here.
  // NULL is a real value for the folder, hence the separate flag: $5 true with $6 null takes the
  // document out of its folder, while $5 false keeps the folder whatever $6 holds. With $8 false
  // no row matches, and updatedAt stays as it was.
  static const std::string sql = join_sql({R"(WITH d AS (
        UPDATE "ProjectDocument" SET title = COALESCE($3, title), content = COALESCE($4::jsonb, content),
          "folderId" = CASE WHEN $5::boolean THEN $6::text ELSE "folderId" END, "updatedAt" = $7::timestamp
        WHERE id = $2 AND $8::boolean RETURNING *)
      SELECT )",
                                           PROJECT_DOCUMENT_JSON_SQL, " FROM d"});
  auto row = sql_one(state, sql,
                     {viewer_id, document_id, changes.title, changes.content, changes.folder_given, changes.folder_id,
                      utc_now_millis_text(), changes.writes});
  // None covers both a deleted document and changes.writes being false; a caller that must tell
  // them apart has to look at the flag it passed.
  if (!row) return std::nullopt;
  return parse_db_json(row->text(0));
}

void remove_document(const AppState& state, const std::string& document_id) {
  // An id that matches no row deletes nothing, and that case is not reported to the caller.
  sql_exec(state, R"(DELETE FROM "ProjectDocument" WHERE id = $1)", {document_id});
}

std::optional<json::Value> document_user(const AppState& state, const std::string& user_id) {
  auto owner = sql_one(state, "SELECT " DOCUMENT_USER_SQL R"( FROM "User" u WHERE u.id = $1)", {user_id});
  if (!owner) return std::nullopt;
  return parse_db_json(owner->text(0));
}

json::Value document_member_users(const AppState& state, const std::string& project_id,
                                  const std::string& organization_id) {
  // The join to "Project" ties the project to its organization, so a mismatched pair of ids yields
  // an empty list. The userId settles the order of members with the same joinedAt, keeping the
  // list stable between calls.
  auto members = sql_all(state, "SELECT " DOCUMENT_USER_SQL R"( FROM "ProjectMember" m
      JOIN "Project" p ON p.id = m."projectId" JOIN "User" u ON u.id = m."userId"
      WHERE m."projectId" = $1 AND p."organizationId" = $2 ORDER BY m."joinedAt" ASC, m."userId" ASC)",
                         {project_id, organization_id});
  return parse_db_json_rows(members);
}

std::optional<json::Value> write_document_permission(const AppState& state, const std::string& document_id,
                                                     const std::string& user_id, const std::string& access) {
  // The upsert relies on a unique constraint over documentId and userId. On a conflict only access
  // and updatedAt change: READ granted at 10:00 and WRITE at 11:00 leave one row with WRITE,
  // createdAt 10:00 and updatedAt 11:00. DO UPDATE also makes RETURNING yield the row in that
  // case, which DO NOTHING would not.
  static constexpr const char* sql = R"(WITH p AS (
        INSERT INTO "DocumentPermission" ("documentId", "userId", access, "createdAt", "updatedAt")
        VALUES ($1, $2, $3, $4::timestamp, $4::timestamp)
        ON CONFLICT ("documentId", "userId") DO UPDATE SET access = EXCLUDED.access, "updatedAt" = EXCLUDED."updatedAt"
        RETURNING *)
      SELECT json_build_object('documentId', p."documentId", 'userId', p."userId", 'access', p.access,
        'createdAt', to_char(p."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
        'updatedAt', to_char(p."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')) FROM p)";
  std::optional<pg::Row> row;
  try {
    row = state.db->fetch_optional(sql, {document_id, user_id, access, utc_now_millis_text()});
  } catch (const pg::Error& e) {
    // The document (with its permissions) was deleted after the caller found it.
    if (e.foreign_key_violation()) return std::nullopt;
    throw internal_error(e);
  }
  // Insert and update both return a row, so an empty result is not a normal outcome and must not
  // be confused with the none given for a deleted document.
  if (!row) throw record_missing_error("DocumentPermission");
  return parse_db_json(row->text(0));
}

void remove_document_permission(const AppState& state, const std::string& document_id, const std::string& user_id) {
  // Both ids are needed to hit a single permission; with the document alone, everyone's access
  // would go. Removing one that does not exist changes nothing.
  sql_exec(state, R"(DELETE FROM "DocumentPermission" WHERE "documentId" = $1 AND "userId" = $2)",
           {document_id, user_id});
}

}  // namespace kovra
