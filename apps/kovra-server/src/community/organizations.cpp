// Organizations and joining projects through invite codes.
#include "community/organizations.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/response.h"
#include "core/trim.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "http/url.h"
#include "instance/server_permissions.h"
#include "projects/activity.h"
#include "stream/emit.h"

namespace kovra {

namespace {

const char* const TIME_PATTERN = R"(YYYY-MM-DD"T"HH24:MI:SS.MS"Z")";

json::Value parse_sql_json(std::string_view text, std::string_view what) {
  auto value = json::parse(text);
  if (!value) throw internal_error(std::string(what) + ": veritabanından okunamayan JSON");
  return std::move(*value);
}

}  // namespace

// The MemberJson keys of the "User" row u, which both member lists begin with.
#define KOVRA_MEMBER_JSON_FIELDS                                                                         \
  "'id', u.\"id\", 'username', u.\"username\", 'displayName', u.\"displayName\", 'email', u.\"email\", " \
  "'title', u.\"title\", 'avatarUrl', u.\"avatarUrl\", 'status', u.\"status\"::TEXT"

const char* const PROJECT_MEMBER_LIST_JSON_SQL = "json_build_object(" KOVRA_MEMBER_JSON_FIELDS R"(,
       'role', pm."role"::TEXT, 'owner', pm."role" = 'OWNER', 'primaryOwner', p."ownerId" = u."id",
       'joinedAt', to_char(pm."joinedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))::TEXT)";

const char* const ORGANIZATION_MEMBER_LIST_JSON_SQL =
    "json_build_object(" KOVRA_MEMBER_JSON_FIELDS R"(, 'role', om."role"::TEXT)::TEXT)";

#undef KOVRA_MEMBER_JSON_FIELDS

bool join_project_in(pg::Session& tx, const std::string& organization_id, const std::string& project_id,
                     const std::string& user_id, const std::optional<std::string>& invite_id) {
  if (invite_id) {
    // The invite row stays locked until the transaction ends: joins through one invite queue up
    // here, and each sees the uses counted before it.
    auto invite = tx.fetch_optional(
        R"(SELECT "revoked", floor(extract(epoch FROM "expiresAt") * 1000)::BIGINT, "maxUses", "useCount"
           FROM "ProjectInvite" WHERE "id" = $1 FOR UPDATE)",
        {*invite_id});
    if (!invite) throw api_error(404, "INVITE_NOT_FOUND", "Davet kodu bulunamadı.");
    check_invite_usable(invite->boolean(0), invite->is_null(1) ? std::nullopt : std::optional(invite->i64(1)),
                        invite->is_null(2) ? std::nullopt : std::optional(static_cast<std::int32_t>(invite->i64(2))),
                        static_cast<std::int32_t>(invite->i64(3)));
  }
  const std::string now = sql_timestamp(now_millis());
  tx.exec(
      R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", "role", "permissions", "deniedPermissions", "joinedAt")
             VALUES ($1, $2, 'MEMBER', '{}', '{}', $3::TIMESTAMP(3))
             ON CONFLICT DO NOTHING)",
      {organization_id, user_id, now});
  // The member row goes first so that a use is counted only for a join that really happens.
  auto inserted = tx.exec(R"(INSERT INTO "ProjectMember" ("projectId", "userId", "role", "joinedAt", "inviteId")
                             VALUES ($1, $2, 'MEMBER', $3::TIMESTAMP(3), $4)
                             ON CONFLICT DO NOTHING)",
                          {project_id, user_id, now, invite_id});
  if (inserted.affected() == 0) return false;
  if (invite_id) {
    tx.exec(R"(UPDATE "ProjectInvite" SET "useCount" = "useCount" + 1 WHERE "id" = $1)", {*invite_id});
  }
  return true;
}

void announce_project_join(const AppState& state, const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id) {
  static const std::string sql = std::string("SELECT ") + PROJECT_MEMBER_LIST_JSON_SQL + R"(
         FROM "ProjectMember" pm JOIN "User" u ON u."id" = pm."userId" JOIN "Project" p ON p."id" = pm."projectId"
         WHERE pm."projectId" = $1 AND pm."userId" = $2)";
  auto member = sql_one(state, sql, {project_id, user_id});
  if (!member) return;
  json::Value joined = parse_sql_json(member->text(0), "ProjectMember");
  emit_to_project(state, organization_id, project_id,
                  events::project_member_joined(organization_id, project_id, joined));
  emit_to_project(state, organization_id, project_id,
                  events::organization_member_joined(organization_id, project_id, std::move(joined)));
}

bool join_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                  const std::string& user_id, const std::optional<std::string>& invite_id) {
  if (sql_one(state, R"(SELECT 1 FROM "ProjectBan" WHERE "projectId" = $1 AND "userId" = $2)", {project_id, user_id})) {
    throw mark_safe(api_error(403, "PROJECT_BANNED", "Bu projeden yasaklandın."));
  }
  if (sql_one(state, R"(SELECT 1 FROM "ProjectMember" pm JOIN "Project" p ON p."id" = pm."projectId"
                                  WHERE pm."projectId" = $1 AND pm."userId" = $2 AND p."deletedAt" IS NULL)",
              {project_id, user_id})) {
    return false;
  }
  const bool joined = sql_transaction(state, [&](pg::Transaction& tx) {
    return join_project_in(tx, organization_id, project_id, user_id, invite_id);
  });
  if (joined) announce_project_join(state, organization_id, project_id, user_id);
  return joined;
}

json::Value project_json(const AppState& state, const std::string& project_id) {
  auto row = sql_one(state,
                     std::string(R"(SELECT json_build_object(
           'id', "id", 'name', "name", 'slug', "slug", 'description', "description", 'engine', "engine",
           'ownerId', "ownerId", 'defaultChannelId', "defaultChannelId", 'coverUrl', "coverUrl",
           'iconUrl', "iconUrl", 'libraryEnabled', "libraryEnabled", 'visibility', "visibility",
           'category', "category", 'tagline', "tagline",
           'createdAt', to_char("createdAt", ')") +
                         TIME_PATTERN + R"('), 'updatedAt', to_char("updatedAt", ')" + TIME_PATTERN + R"('))::TEXT
         FROM "Project" WHERE "id" = $1)",
                     {project_id});
  if (!row) throw internal_error("Project bulunamadı");
  return parse_sql_json(row->text(0), "Project");
}

json::Value organization_json(const AppState& state, const std::string& organization_id, const std::string& user_id) {
  auto row = sql_one(state,
                     std::string(R"(SELECT json_build_object(
           'id', o."id", 'name', o."name", 'slug', o."slug",
           'createdAt', to_char(o."createdAt", ')") +
                         TIME_PATTERN + R"('), 'updatedAt', to_char(o."updatedAt", ')" + TIME_PATTERN +
                         R"('), 'role', m."role"::TEXT)::TEXT
         FROM "Organization" o
         LEFT JOIN "OrganizationMember" m ON m."organizationId" = o."id" AND m."userId" = $2
         WHERE o."id" = $1)",
                     {organization_id, user_id});
  if (!row) throw internal_error("Organization bulunamadı");
  return parse_sql_json(row->text(0), "Organization");
}

void check_invite_usable(bool revoked, std::optional<std::int64_t> expires_at, std::optional<std::int32_t> max_uses,
                         std::int32_t use_count) {
  if (revoked) throw api_error(400, "INVITE_REVOKED", "Bu davet kodu iptal edilmiş.");
  if (expires_at && *expires_at < now_millis()) throw api_error(400, "INVITE_EXPIRED", "Bu davetin süresi dolmuş.");
  if (max_uses && use_count >= *max_uses) throw api_error(400, "INVITE_FULL", "Bu davetin kullanım sınırı dolmuş.");
}

std::string normalize_invite_code(std::string_view code) {
  const std::string upper = unicode_upper(trim_unicode_ws(code));
  std::string out;
  out.reserve(upper.size());
  for (std::size_t pos = 0; pos < upper.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(upper, pos);
    if (is_unicode_white_space(c)) continue;
    out.append(upper, start, pos - start);
  }
  return out;
}

ResolvedInvite resolve_invite_code(const AppState& state, const std::string& code) {
  const std::string normalized = normalize_invite_code(code);
  auto row = sql_one(state,
                     R"(SELECT i."id", i."projectId", p."organizationId",
                floor(extract(epoch FROM i."expiresAt") * 1000)::BIGINT, i."maxUses", i."useCount", i."revoked"
         FROM "ProjectInvite" i JOIN "Project" p ON p."id" = i."projectId"
         WHERE i."code" = $1 AND p."deletedAt" IS NULL AND p."organizationId" IS NOT NULL
         LIMIT 1)",
                     {normalized});
  if (row) {
    ResolvedInvite invite;
    invite.id = row->str(0);
    invite.project_id = row->str(1);
    invite.organization_id = row->str(2);
    if (!row->is_null(3)) invite.expires_at_millis = row->i64(3);
    if (!row->is_null(4)) invite.max_uses = static_cast<std::int32_t>(row->i64(4));
    invite.use_count = static_cast<std::int32_t>(row->i64(5));
    check_invite_usable(row->boolean(6), invite.expires_at_millis, invite.max_uses, invite.use_count);
    return invite;
  }
  if (sql_one(state, R"(SELECT 1 FROM "OrganizationInvite" WHERE "code" = $1)", {normalized})) {
    throw api_error(400, "INVITE_REVOKED", "Eski ekip davet kodları artık geçerli değil; projenin davet kodunu iste.");
  }
  throw api_error(404, "INVITE_NOT_FOUND", "Davet kodu bulunamadı.");
}

namespace {

// The joined project reaches the user's own sockets.
void emit_project_to_joiner(const AppState& state, const std::string& user_id, const json::Value& project) {
  emit_to_users(state, {user_id}, events::project_created(project));
}

}  // namespace

json::Value join_by_invite_code(const AppState& state, const std::string& user_id, const std::string& code) {
  const ResolvedInvite invite = resolve_invite_code(state, code);
  const bool joined = join_project(state, invite.organization_id, invite.project_id, user_id, invite.id);
  json::Value project = project_json(state, invite.project_id);
  if (joined) emit_project_to_joiner(state, user_id, project);
  json::Value answer = json::Value::object();
  json::append_member(answer, "project", std::move(project));
  json::append_member(answer, "organization", organization_json(state, invite.organization_id, user_id));
  json::append_member(answer, "projectId", invite.project_id);
  json::append_member(answer, "organizationId", invite.organization_id);
  json::append_member(answer, "joined", joined);
  return answer;
}

void join_invite_in(pg::Session& tx, const ResolvedInvite& invite, const std::string& user_id) {
  join_project_in(tx, invite.organization_id, invite.project_id, user_id, invite.id);
}

void announce_invite_join(const AppState& state, const ResolvedInvite& invite, const std::string& user_id) {
  announce_project_join(state, invite.organization_id, invite.project_id, user_id);
  emit_project_to_joiner(state, user_id, project_json(state, invite.project_id));
}

namespace {

using platform::http::Response;

bool is_slug(const json::Value* value) {
  if (!value || !value->is_string()) return false;
  const auto& s = value->get_ref<const std::string&>();
  if (s.size() < 2 || s.size() > 40) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_text_of_count(const json::Value* value, std::size_t minimum, std::size_t maximum) {
  if (!value || !value->is_string()) return false;
  const std::size_t n = text_length_count(value->get_ref<const std::string&>());
  return n >= minimum && n <= maximum;
}

Response list_my_organizations(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  json::Value out = json::Value::array();
  for (const auto& row : sql_all(state,
                                 R"(SELECT o.id, o.name, o.slug, m.role::text FROM "OrganizationMember" m
              JOIN "Organization" o ON o.id = m."organizationId"
              WHERE m."userId" = $1 ORDER BY m."joinedAt" ASC)",
                                 {caller.sub})) {
    json::Value item = json::Value::object();
    json::append_member(item, "id", row.str(0));
    json::append_member(item, "name", row.str(1));
    json::append_member(item, "slug", row.str(2));
    json::append_member(item, "role", row.str(3));
    out.push_back(std::move(item));
  }
  return json_ok(out);
}

Response create_organization(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const json::Value& body = f.body;
  require_server_permission(state.db, caller.sub, "server.admin");

  const json::Value* name = find_member(body, "name");
  const json::Value* slug = find_member(body, "slug");
  {
    FieldErrors errors;
    push_field_error(errors, "name", {RuleOutcome{is_text_of_count(name, 2, 60), std::nullopt}});
    push_field_error(errors, "slug", {RuleOutcome{is_slug(slug), std::nullopt}});
    check_fields(std::move(errors));
  }
  const std::string stored_name(trim_unicode_ws(name->get_ref<const std::string&>()));
  const std::string& stored_slug = slug->get_ref<const std::string&>();

  if (sql_one(state, R"(SELECT 1 FROM "Organization" WHERE slug = $1)", {stored_slug})) {
    throw with_field(api_error(409, "SLUG_TAKEN", "Bu kuruluş adresi zaten kullanılıyor."), "slug");
  }
  const std::string id = random_uuid_v4();
  const std::string now = utc_now_millis_text();
  json::Value organization = sql_transaction(state, [&](pg::Transaction& tx) {
    auto row = tx.fetch_optional(std::string(R"(WITH o AS (
             INSERT INTO "Organization" (id, name, slug, "createdAt", "updatedAt")
             VALUES ($1, $2, $3, $4::timestamp(3), $4::timestamp(3)) RETURNING *)
           SELECT json_build_object('id', o.id, 'name', o.name, 'slug', o.slug,
             'createdAt', to_char(o."createdAt", ')") +
                                     TIME_PATTERN + R"('), 'updatedAt', to_char(o."updatedAt", ')" + TIME_PATTERN +
                                     R"('))::TEXT FROM o)",
                                 {id, stored_name, stored_slug, now});
    if (!row) throw record_missing_error("Organization");
    tx.exec(
        R"(INSERT INTO "OrganizationMember" ("organizationId", "userId", role, permissions, "deniedPermissions", "joinedAt")
               VALUES ($1, $2, 'OWNER', '{}', '{}', $3::timestamp(3)))",
        {id, caller.sub, now});
    return parse_sql_json(row->text(0), "Organization");
  });
  json::append_member(organization, "role", "OWNER");
  return json_response(201, organization);
}

Response join_organization(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const json::Value& body = f.body;
  const json::Value joined = join_by_invite_code(state, caller.sub, invite_code_field(body));

  // The organization as the caller now sees it, followed by the project of the join.
  const auto organization = joined.find("organization");
  json::Value out = organization != joined.end() && organization->is_object() ? *organization : json::Value::object();
  for (const char* key : {"projectId", "project", "joined"}) {
    const auto it = joined.find(key);
    const json::Value value = it != joined.end() ? *it : json::Value(nullptr);
    if (out.contains(key)) {
      out[key] = value;
    } else {
      json::append_member(out, key, value);
    }
  }
  return json_response(201, out);
}

// The caller himself and the organization's members who share a live project of it with him; with
// a project filter, the organization's members in that project.
Response list_organization_members(Frame& f, AppState& state) {
  const AuthUser& caller = f.caller;
  const std::string& organization_id = f.param("organizationId");
  const auto query = platform::http::parse_form(f.request().query);
  if (!query) return Response::text(400, "Failed to deserialize query string");
  require_organization_role(state, organization_id, caller.sub);
  std::optional<std::string> project_id;
  for (const auto& [name, value] : *query) {
    if (name == "projectId") project_id = value;  // a repeated name keeps its last value
  }
  if (project_id && project_id->empty()) project_id.reset();
  if (project_id) require_project_member(state, *project_id, organization_id, caller.sub);

  static const std::string sql = std::string("SELECT ") + ORGANIZATION_MEMBER_LIST_JSON_SQL + R"(
      FROM "OrganizationMember" om JOIN "User" u ON u."id" = om."userId"
      WHERE om."organizationId" = $1 AND CASE
        WHEN $2::text IS NOT NULL THEN EXISTS (
          SELECT 1 FROM "ProjectMember" pm WHERE pm."projectId" = $2 AND pm."userId" = om."userId")
        ELSE om."userId" = $3 OR EXISTS (
          SELECT 1 FROM "ProjectMember" theirs
          JOIN "ProjectMember" mine ON mine."projectId" = theirs."projectId" AND mine."userId" = $3
          JOIN "Project" p ON p."id" = theirs."projectId"
          WHERE theirs."userId" = om."userId" AND p."deletedAt" IS NULL AND p."organizationId" = $1)
      END
      ORDER BY om."joinedAt" ASC)";
  return json_rows_ok(sql_all(state, sql, {organization_id, project_id, caller.sub}));
}

}  // namespace

std::string invite_code_field(const json::Value& body) {
  const json::Value* code = find_member(body, "code");
  if (!is_text_of_count(code, 6, 20)) throw invalid_field("code");
  return code->get<std::string>();
}

platform::http::Router organizations_router(const AppState& state) {
  RouteTable routes(state);
  routes.get("/organizations", "list_my_organizations", list_my_organizations).bearer();
  routes.post("/organizations", "create_organization", create_organization).bearer().json_body();
  routes.post("/organizations/join", "join_organization", join_organization).bearer().json_body();
  routes.get("/organizations/{organizationId}/members", "list_organization_members", list_organization_members)
      .bearer()
      .path();
  return routes.build();
}

}  // namespace kovra
