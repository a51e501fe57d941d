// Hub posts written by hand, and the members' reviews.
#include "access/perm.h"
#include "access/route_table.h"
#include "core/body.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/response.h"
#include "core/trim.h"
#include "hub/hub_routes.h"
#include "hub/project_hub.h"
#include "messages/message_store.h"
#include "projects/project_rules.h"

namespace kovra {

namespace {

// Checks and stores posts and reviews, and provides the SQL expressions that render both as JSON.
// The optional fields of a post travel as absent, null or text; an edit turns this into a flag and
// a value for each column, while an insert needs just the value. Both expressions read their row
// under the alias x, which the statements here supply by naming their CTE x. The change event goes
// out after the row has come back.
constexpr std::size_t MAX_CONTENT = 4000;
constexpr std::size_t MAX_POST_TITLE = 120;
constexpr std::size_t MAX_REVIEW = 2000;

// Absent and null both bind NULL, so a statement that must tell them apart also needs is_absent as
// a parameter of its own.
pg::Param nullable_param(const NullableString& value) { return value.has_text() ? pg::Param(value.text) : pg::Param(); }

// The content of a post: a non-empty text of at most 4000 counted characters, stored trimmed.
std::string checked_content(const json::Value& body) {
  // Content is required, so a missing member fails here. The type test also protects get_ref
  // below, which needs a string.
  const json::Value* content = find_member(body, "content");
  if (!content || !content->is_string() || !body_text_length_ok(body, "content", 1, MAX_CONTENT)) {
    throw invalid_field("content");
  }
  return std::string(trim_text(content->get_ref<const std::string&>()));
}

}  // namespace

// The text is built once and the reference stays valid. A query must offer all the named
// ProjectPost columns under x, as RETURNING * does in the CTEs below.
const std::string& hub_post_json_sql() {
  static const std::string sql = join_sql(
      {R"(json_build_object('id', x.id, 'projectId', x."projectId", 'authorId', x."authorId", 'content', x.content,
         'kind', x.kind, 'releaseId', x."releaseId", 'title', x.title, 'coverUrl', x."coverUrl", 'createdAt', )",
       iso_timestamp_sql(R"(x."createdAt")"), ", 'updatedAt', ", iso_timestamp_sql(R"(x."updatedAt")"), ", 'author', ",
       message_author_json_sql(R"(x."authorId")"), ")"});
  return sql;
}

// Needs a ProjectReview row under x in the same way; the nested user is looked up from the
// reviewer's id in that row.
const std::string& review_json_sql() {
  static const std::string sql = join_sql(
      {R"(json_build_object('id', x.id, 'projectId', x."projectId", 'userId', x."userId", 'recommended', x.recommended,
         'body', x.body, 'createdAt', )",
       iso_timestamp_sql(R"(x."createdAt")"), ", 'updatedAt', ", iso_timestamp_sql(R"(x."updatedAt")"), ", 'user', ",
       message_author_json_sql(R"(x."userId")"), ")"});
  return sql;
}

// A key missing from the body leaves its field at the default, which an edit reads as keep. The
// title is judged before the cover, so a body wrong in both reports the title.
PostInput check_post_input(const json::Value& body) {
  if (!body_text_length_ok(body, "title", 0, MAX_POST_TITLE)) throw invalid_field("title");
  PostInput input;
  if (find_member(body, "title")) {
    // A null or blank title ends as a null field, which clears the column on an edit: "  " is
    // trimmed to "", and non_empty makes that none.
    const std::optional<std::string> title = non_empty(opt_trimmed_text(body, "title"));
    input.title =
        title ? NullableString{NullableString::Kind::text, *title} : NullableString{NullableString::Kind::null, {}};
  }
  if (const json::Value* cover = find_member(body, "coverUrl")) {
    const UploadUrl url = parse_upload_url(*cover);
    // An invalid value is refused outright; a value that is neither invalid nor a path becomes
    // null and removes the cover.
    if (url.kind == UploadUrl::Kind::invalid) throw api_error(404, "UPLOAD_NOT_FOUND", "Görsel bulunamadı.");
    input.cover_url = url.kind == UploadUrl::Kind::path ? NullableString{NullableString::Kind::text, url.path}
                                                        : NullableString{NullableString::Kind::null, {}};
  }
  return input;
}

http::Response create_hub_post(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f);
  const json::Value& body = f.body;
  // The body is checked before the rights, so a caller without the post right still gets the field
  // error first.
  const std::string content = checked_content(body);
  const PostInput input = check_post_input(body);
  if (!hub_access(state, path.organization_id, path.project_id, path.user_id).post) {
    throw api_error(404, "PERMISSION_DENIED", "Aktivite yazma yetkin yok.");
  }
  // $5 fills both timestamps, so they are equal on a new post. The columns kind and releaseId are
  // not listed and take their database defaults.
  static const std::string sql = join_sql({R"(WITH x AS (
        INSERT INTO "ProjectPost" (id, "projectId", "authorId", content, "createdAt", "updatedAt", title, "coverUrl")
        VALUES ($1, $2, $3, $4, $5::timestamp, $5::timestamp, $6, $7) RETURNING *)
      SELECT )",
                                           hub_post_json_sql(), " FROM x"});
  auto row = sql_one(state, sql,
                     {random_uuid_v4(), path.project_id, path.user_id, content, utc_now_millis_text(),
                      nullable_param(input.title), nullable_param(input.cover_url)});
  if (!row) throw record_missing_error("ProjectPost");
  json::Value post = parse_db_json(row->text(0));
  emit_hub_changed(state, path.organization_id, path.project_id, "posts");
  return json_response(201, post);
}

http::Response update_hub_post(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f, "postId");
  const json::Value& body = f.body;
  const std::string content = checked_content(body);
  const PostInput input = check_post_input(body);
  const HubRights rights = hub_access(state, path.organization_id, path.project_id, path.user_id);
  // Runs before the UPDATE, which matches by id alone, and supplies the author for the ownership
  // test.
  const std::string author_id = require_hub_post(state, path.target_id, path.project_id);
  if (author_id != path.user_id && !rights.manage) {
    throw api_error(404, "PERMISSION_DENIED", "Bu gönderiyi düzenleyemezsin.");
  }
  // The flags $4 and $6 say whether a key was sent. An absent title gives false and keeps the
  // column, a null title gives true with NULL and clears it, and "Beta" gives true with the new
  // text. createdAt is not touched.
  static const std::string sql = join_sql({R"(WITH x AS (
        UPDATE "ProjectPost" SET content = $2, "updatedAt" = $3::timestamp,
          title = CASE WHEN $4::boolean THEN $5 ELSE title END,
          "coverUrl" = CASE WHEN $6::boolean THEN $7 ELSE "coverUrl" END
        WHERE id = $1 RETURNING *)
      SELECT )",
                                           hub_post_json_sql(), " FROM x"});
  auto row = sql_one(state, sql,
                     {path.target_id, content, utc_now_millis_text(), !input.title.is_absent(),
                      nullable_param(input.title), !input.cover_url.is_absent(), nullable_param(input.cover_url)});
  if (!row) throw record_missing_error("ProjectPost");
  json::Value post = parse_db_json(row->text(0));
  emit_hub_changed(state, path.organization_id, path.project_id, "posts");
  return json_ok(post);
}

http::Response put_review(Frame& f, AppState& state) {
  const HubPath path = read_hub_path(f);
  const json::Value& body = f.body;
  const json::Value* recommended = find_member(body, "recommended");
  // The recommendation has no default: a missing member or a non-boolean such as "yes" is refused.
  if (!recommended || !recommended->is_boolean()) throw invalid_field("recommended");
  if (!body_text_length_ok(body, "body", 0, MAX_REVIEW)) throw invalid_field("body");
  // Neither the post nor the manage right is tested, as the result is not used.
  hub_access(state, path.organization_id, path.project_id, path.user_id);

  const std::optional<std::string> text = non_empty(opt_trimmed_text(body, "body"));
  // There is one review per project and user. A second one overwrites the first but keeps its id
  // and createdAt, so the new uuid goes unused. It replaces the text too: sent without a body, it
  // sets the old text to NULL.
  static const std::string sql = join_sql({R"(WITH x AS (
        INSERT INTO "ProjectReview" (id, "projectId", "userId", recommended, body, "createdAt", "updatedAt")
        VALUES ($1, $2, $3, $4::boolean, $5, $6::timestamp, $6::timestamp)
        ON CONFLICT ("projectId", "userId") DO UPDATE
          SET recommended = EXCLUDED.recommended, body = EXCLUDED.body, "updatedAt" = EXCLUDED."updatedAt"
        RETURNING *)
      SELECT )",
                                           review_json_sql(), " FROM x"});
  auto row =
      sql_one(state, sql,
              {random_uuid_v4(), path.project_id, path.user_id, recommended->get<bool>(), text, utc_now_millis_text()});
  if (!row) throw record_missing_error("ProjectReview");
  json::Value review = parse_db_json(row->text(0));
  emit_hub_changed(state, path.organization_id, path.project_id, "reviews");
  return json_ok(review);
}

}  // namespace kovra
