// Projects: creation with default roles and channels, the project JSON, channel lookup and update.
#include "projects/projects.h"

#include "access/perm.h"
#include "access/scope.h"
#include "core/body.h"
#include "core/error.h"
#include "core/field_errors.h"
#include "core/ids.h"
#include "core/invite_code.h"
#include "core/js.h"
#include "core/trim.h"
#include "core/utf8.h"
#include "instance/server_permissions.h"
#include "messages/message_store.h"
#include "projects/activity.h"
#include "stream/emit.h"
#include "uploads/uploads.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kovra {

const char* const PROJECT_JSON_SQL =
    R"(json_build_object('id', p.id, 'name', p.name, 'slug', p.slug, 'description', p.description,
         'engine', p.engine, 'ownerId', p."ownerId", 'defaultChannelId', p."defaultChannelId",
         'coverUrl', p."coverUrl", 'iconUrl', p."iconUrl", 'libraryEnabled', p."libraryEnabled",
         'visibility', p.visibility, 'category', p.category, 'tagline', p.tagline,
         'createdAt', to_char(p."createdAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
         'updatedAt', to_char(p."updatedAt", 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')))";

namespace {

ApiError core_project_not_found() { return api_error(404, "PROJECT_NOT_FOUND", "Proje bulunamadı."); }
ApiError channel_not_found() { return api_error(404, "CHANNEL_NOT_FOUND", "Kanal bulunamadı."); }

bool is_one_of(const json::Value& v, std::initializer_list<std::string_view> options) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(options.begin(), options.end(), s) != options.end();
}

// Absent, null, or a string of min..max characters.
bool optional_text_ok(const json::Value& body, std::string_view key, std::size_t min, std::size_t max) {
  return body_text_length_ok(body, key, min, max);
}

bool required_text_ok(const json::Value& body, std::string_view key, std::size_t min, std::size_t max) {
  const json::Value* v = find_member(body, key);
  return v && v->is_string() && body_text_length_ok(body, key, min, max);
}

// Absent, null, or one of the options.
bool optional_choice_ok(const json::Value& body, std::string_view key,
                        std::initializer_list<std::string_view> options) {
  const json::Value* v = find_member(body, key);
  return !v || v->is_null() || is_one_of(*v, options);
}

bool slug_ok(const json::Value& body) {
  const json::Value* v = find_member(body, "slug");
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() < 2 || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The trimmed text of a string member; none when absent, null, not a string or empty once trimmed.
std::optional<std::string> trimmed_or_null(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = trim_text(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> string_or_null(const json::Value& body, std::string_view key) {
  const json::Value* v = find_member(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

void fail_first(const std::vector<std::pair<const char*, bool>>& checks) {
  FieldErrors errors;
  for (const auto& [field, ok] : checks) {
    if (!ok) push_field_error(errors, field, {RuleOutcome{false, std::nullopt}});
  }
  check_fields(std::move(errors));
}

// The slug the new project takes: the requested one, else the first free "<base cut to 36>-N"
// for N = 2..998, else the one with 999.
std::string choose_slug(const AppState& state, const std::string& organization_id, const std::string& base) {
  const std::string stem = truncate_utf16(base, 36) + "-";
  std::unordered_set<std::string> taken;
  for (const auto& row : sql_all(
           state,
           R"(SELECT slug FROM "Project" WHERE "organizationId" = $1 AND (slug = $2 OR left(slug, $4::integer) = $3))",
           {organization_id, base, stem, static_cast<int>(stem.size())})) {
    taken.insert(row.str(0));
  }
  if (!taken.count(base)) return base;
  for (int n = 2; n <= 998; ++n) {
    std::string candidate = stem + std::to_string(n);
    if (!taken.count(candidate)) return candidate;
  }
  return stem + "999";
}

}  // namespace

bool is_valid_project_category(const json::Value* value) {
  if (!value || value->is_null()) return true;
  return is_one_of(*value, {"", "DEV", "GAME", "MUSIC", "OTHER", "COMMUNITY", "EDUCATION"});
}

void create_default_channels(pg::Session& tx, const std::string& project_id, const std::string& created_at) {
  struct Channel {
    const char* name;
    const char* type;
  };
  struct Category {
    const char* name;
    std::vector<Channel> channels;
  };
  static const std::vector<Category> categories = {
      {"GENEL", {{"başlangıç", "ANNOUNCEMENT"}, {"genel", "TEXT"}}},
      {"ÇALIŞMA", {{"geliştirme", "TEXT"}, {"geri-bildirim", "FORUM"}}},
      {"TOPLANTI", {{"ekip-odası", "VOICE"}}},
  };
  int category_position = 0;
  for (const auto& category : categories) {
    std::string category_id = random_uuid_v4();
    sql_exec(tx, R"(INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES ($1, $2, $3, $4))",
             {category_id, category.name, category_position++, project_id});
    int channel_position = 0;
    for (const auto& channel : category.channels) {
      sql_exec(tx, R"(INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId", "createdAt")
                 VALUES ($1, $2, $3::"ProjectChannelType", $4, $5, $6::timestamp))",
               {random_uuid_v4(), channel.name, channel.type, channel_position++, category_id, created_at});
    }
  }
}

std::string create_project_invite(platform::pg::Session& db, const std::string& code, const std::string& project_id,
                                  const std::string& created_by_id, std::optional<std::int64_t> expires_at_millis,
                                  std::optional<std::int32_t> max_uses) {
  std::string id = random_uuid_v4();
  db.exec(R"(INSERT INTO "ProjectInvite" (id, code, "projectId", "createdById", "expiresAt", "maxUses", "useCount",
                                          "createdAt")
             VALUES ($1, $2, $3, $4,
                     CASE WHEN $5::bigint IS NULL THEN NULL
                          ELSE to_timestamp($5::bigint / 1000.0) AT TIME ZONE 'UTC' END,
                     $6::integer, 0, $7::timestamp))",
          {id, code, project_id, created_by_id, expires_at_millis, max_uses, utc_now_millis_text()});
  return id;
}

json::Value create_project(const AppState& state, const std::string& organization_id, const std::string& user_id,
                           const json::Value& body) {
  require_project_creation(state.db, user_id);
  fail_first({{"name", required_text_ok(body, "name", 2, 60)},
              {"slug", slug_ok(body)},
              {"description", optional_text_ok(body, "description", 0, 240)},
              {"engine", optional_choice_ok(body, "engine", {"UNITY", "GODOT", "UNREAL", "CUSTOM"})},
              {"visibility", optional_choice_ok(body, "visibility", {"PRIVATE", "PUBLIC"})},
              {"category", is_valid_project_category(find_member(body, "category"))},
              {"tagline", optional_text_ok(body, "tagline", 0, 120)}});
  require_organization_role(state, organization_id, user_id);

  // A valid slug is lower-case ASCII without blanks: trimming and lower-casing leave it as it is.
  const std::string slug = choose_slug(state, organization_id, find_member(body, "slug")->get<std::string>());
  const std::string name(trim_text(find_member(body, "name")->get_ref<const std::string&>()));
  const std::optional<std::string> description = trimmed_or_null(body, "description");
  const std::optional<std::string> engine = string_or_null(body, "engine");
  const std::string visibility = string_or_null(body, "visibility").value_or("PRIVATE");
  std::optional<std::string> category = string_or_null(body, "category");
  if (category && category->empty()) category.reset();
  const std::optional<std::string> tagline = trimmed_or_null(body, "tagline");
  const std::string project_id = random_uuid_v4();
  const std::string now = utc_now_millis_text();

  static const std::string insert_project = join_sql({
      R"(WITH p AS (
           INSERT INTO "Project" (id, name, slug, description, engine, "ownerId", "organizationId", "createdAt",
                                  "updatedAt", visibility, category, tagline)
           VALUES ($1, $2, $3, $4, $5, $6, $7, $8::timestamp, $8::timestamp, $9, $10, $11)
           RETURNING *)
         SELECT )",
      PROJECT_JSON_SQL, " FROM p"});
  static const char* const insert_role =
      R"(INSERT INTO "Role" (id, "organizationId", "projectId", handle, name, description, color, everyone, founder,
                             permissions, "createdById", "createdAt", "updatedAt")
         SELECT $1, $2, $3, $4, $5, $6, $7, $8::boolean, $9::boolean, $10::text[], $11, $12::timestamp, $12::timestamp
         WHERE NOT EXISTS (SELECT 1 FROM "Role" WHERE "projectId" = $3
                           AND (handle = $4 OR (everyone AND $8::boolean) OR (founder AND $9::boolean))))";

  std::vector<std::string> everyone_permissions(DEFAULT_EVERYONE_PERMISSIONS.begin(),
                                                DEFAULT_EVERYONE_PERMISSIONS.end());
  json::Value project = sql_transaction(state, [&](pg::Transaction& tx) {
    auto row = sql_one(tx, insert_project,
                       {project_id, name, slug, description, engine, user_id, organization_id, now, visibility,
                        category, tagline});
    if (!row) throw internal_error("Project insert returned no row");
    json::Value json = parse_db_json(row->text(0));
    sql_exec(tx, R"(INSERT INTO "ProjectMember" ("projectId", "userId", role, "joinedAt")
               VALUES ($1, $2, 'OWNER', $3::timestamp))",
             {project_id, user_id, now});
    sql_exec(tx, insert_role,
             {random_uuid_v4(), organization_id, project_id, "everyone", "Herkes",
              "Projedeki herkes bu rolün yetkilerini alır.", "#79818c", true, false,
              pg::text_array(everyone_permissions), user_id, now});
    sql_exec(tx, insert_role,
             {random_uuid_v4(), organization_id, project_id, "kurucu", "Kurucu",
              "Projeyi kuran kişi: tüm yetkiler her zaman açıktır.", "#faa61a", false, true,
              pg::text_array(list_all_permissions()), user_id, now});
    sql_exec(tx, R"(INSERT INTO "RoleMember" ("roleId", "userId", "addedAt")
               SELECT id, $2, $3::timestamp FROM "Role" WHERE "projectId" = $1 AND founder
               ON CONFLICT DO NOTHING)",
             {project_id, user_id, now});
    create_project_invite(tx, generate_invite_code(), project_id, user_id, std::nullopt, std::nullopt);
    create_default_channels(tx, project_id, now);
    return json;
  });
  emit_to_users(state, {user_id}, events::project_created(project));
  return project;
}

namespace {

// The member row of the live project $p of the organization $o for the user $u, then the channel
// $c in it: no row is a non-member, a row without a channel a missing one. {kind} and {tail}
// frame the select list when the lookup is one part of a larger statement.
constexpr std::string_view CHANNEL_LOOKUP_SQL = R"(SELECT {kind}ch.id, ch.name, ch."categoryId", ch.type::text{tail}
         FROM "Project" p
         JOIN "ProjectMember" pm ON pm."projectId" = p.id AND pm."userId" = $u
         LEFT JOIN LATERAL (SELECT ch.id, ch.name, ch."categoryId", ch.type FROM "ProjectChannel" ch
                            JOIN "ChannelCategory" c ON c.id = ch."categoryId"
                            WHERE ch.id = $c AND ch."deletedAt" IS NULL AND c."projectId" = p.id
                            LIMIT 1) ch ON true
         WHERE p.id = $p AND p."organizationId" = $o AND p."deletedAt" IS NULL)";

// The lookup with the kind and the parameter numbers filled in.
std::string channel_lookup_sql(std::string_view kind, std::string_view tail, std::string_view c, std::string_view p,
                               std::string_view o, std::string_view u) {
  return fill_sql(CHANNEL_LOOKUP_SQL, {{"{kind}", kind}, {"{tail}", tail}, {"$c", c}, {"$p", p}, {"$o", o}, {"$u", u}});
}

ChannelRef channel_of_lookup(const std::optional<pg::Row>& row, std::size_t first) {
  if (!row) throw core_project_not_found();
  if (row->is_null(first)) throw channel_not_found();
  return ChannelRef{row->str(first), row->str(first + 1), row->str(first + 2), row->str(first + 3)};
}

}  // namespace

ChannelRef find_channel(const AppState& state, const std::string& organization_id, const std::string& project_id,
                        const std::string& channel_id, const std::string& user_id) {
  static const std::string sql = channel_lookup_sql("", "", "$1", "$2", "$3", "$4");
  return channel_of_lookup(sql_one(state, sql, {channel_id, project_id, organization_id, user_id}), 0);
}

ChannelFrame load_channel_frame(const AppState& state, const std::string& organization_id,
                                const std::string& project_id, const std::string& channel_id,
                                const std::string& user_id) {
  // The access statement with two more kinds of rows: W the caller's organization role, C the
  // channel lookup in the path's project.
  static const std::string sql =
      join_sql({CHANNEL_ACCESS_SQL,
                R"( UNION ALL SELECT 'W', role::text, NULL, NULL, NULL, 0 FROM "OrganizationMember"
           WHERE "organizationId" = $2 AND "userId" = $3
         UNION ALL )",
                channel_lookup_sql("'C', ", ", 0", "$1", "$4", "$2", "$3")});
  const auto rows = sql_all(state, sql, {channel_id, organization_id, user_id, project_id});
  ChannelFrame frame;
  frame.access = channel_access_from_rows(rows, channel_id, user_id);
  for (const auto& row : rows) {
    const std::string_view kind = row.text(0);
    if (kind == "W") frame.organization_role = row.str(1);
    if (kind == "C") frame.lookup = row;
  }
  return frame;
}

ChannelRef ChannelFrame::channel() const { return channel_of_lookup(lookup, 1); }

void ChannelFrame::require_organization() const {
  if (!organization_role) throw organization_not_found();
}

void confirm_channel(const AppState& state, const ChannelAccess& access, const std::string& organization_id,
                     const std::string& project_id, const std::string& channel_id, const std::string& user_id) {
  if (access.project_id != project_id) find_channel(state, organization_id, project_id, channel_id, user_id);
}

json::Value update_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                           const std::string& user_id, const json::Value& body, PermKey base_permission) {
  const json::Value* name = find_member(body, "name");
  const json::Value* description = find_member(body, "description");
  const json::Value* library = find_member(body, "libraryEnabled");
  const json::Value* visibility = find_member(body, "visibility");
  const json::Value* category = find_member(body, "category");
  const json::Value* tagline = find_member(body, "tagline");
  const json::Value* cover = find_member(body, "coverUrl");
  const json::Value* icon = find_member(body, "iconUrl");
  const json::Value* default_channel = find_member(body, "defaultChannelId");

  bool name_ok = !name || name->is_null() ||
                 (name->is_string() && body_text_length_ok(body, "name", 2, 60) &&
                  !trim_text(name->get_ref<const std::string&>()).empty());
  fail_first({{"name", name_ok},
              {"description", optional_text_ok(body, "description", 0, 4000)},
              {"libraryEnabled", !library || library->is_null() || library->is_boolean()},
              {"visibility", optional_choice_ok(body, "visibility", {"PUBLIC", "PRIVATE"})},
              {"category", is_valid_project_category(category)},
              {"tagline", optional_text_ok(body, "tagline", 0, 120)}});

  require_organization_role(state, organization_id, user_id);
  const ProjectAccess access =
      require_project_member_permission(state, project_id, organization_id, user_id, base_permission);
  auto need = [&](PermKey key) {
    if (!access.has(key)) throw build_permission_denied_error(key);
  };

  std::optional<std::string> new_name;
  if (name && name->is_string()) {
    new_name = std::string(trim_text(name->get_ref<const std::string&>()));
    need(perm::ORGANIZATION_MANAGE);
  }
  bool library_value = false;
  if (library) {
    need(perm::RELEASE_PUBLISH);
    library_value = library->is_boolean() && library->get<bool>();
  }
  std::optional<std::string> new_visibility;
  if (visibility && visibility->is_string()) new_visibility = visibility->get<std::string>();
  std::optional<std::string> new_category;
  if (category && category->is_string() && !category->get_ref<const std::string&>().empty()) {
    new_category = category->get<std::string>();
  }
  std::optional<std::string> new_tagline = trimmed_or_null(body, "tagline");
  if (new_visibility || category || tagline) need(perm::ORGANIZATION_MANAGE);
  std::optional<std::string> new_description = trimmed_or_null(body, "description");

  std::optional<std::string> cover_path;
  std::optional<std::string> icon_path;
  if (cover) {
    UploadUrl parsed = parse_upload_url(*cover);
    if (parsed.kind == UploadUrl::Kind::invalid) throw api_error(404, "UPLOAD_NOT_FOUND", "Görsel bulunamadı.");
    if (parsed.kind == UploadUrl::Kind::path) cover_path = parsed.path;
  }
  if (icon) {
    UploadUrl parsed = parse_upload_url(*icon);
    if (parsed.kind == UploadUrl::Kind::invalid) throw api_error(404, "UPLOAD_NOT_FOUND", "Görsel bulunamadı.");
    if (parsed.kind == UploadUrl::Kind::path) icon_path = parsed.path;
  }
  if (cover_path) check_image_upload(state, *cover_path, 15728640);
  if (icon_path) check_image_upload(state, *icon_path, 8388608);

  std::optional<std::string> channel_id;
  if (default_channel && !default_channel->is_null() &&
      !(default_channel->is_string() && default_channel->get_ref<const std::string&>().empty())) {
    std::string text = js_string(*default_channel);
    if (!sql_one(state,
                 R"(SELECT ch.id FROM "ProjectChannel" ch JOIN "ChannelCategory" c ON c.id = ch."categoryId"
               WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND c."projectId" = $2 AND c."deletedAt" IS NULL LIMIT 1)",
                 {text, project_id})) {
      throw channel_not_found();
    }
    channel_id = std::move(text);
  }

  bool writes =
      new_name || library || description || cover || icon || default_channel || category || tagline || new_visibility;
  static const std::string sql = join_sql({
      R"(WITH p AS (
           UPDATE "Project" SET
             "libraryEnabled" = CASE WHEN $2::boolean THEN $3::boolean ELSE "libraryEnabled" END,
             description = CASE WHEN $4::boolean THEN $5 ELSE description END,
             "coverUrl" = CASE WHEN $6::boolean THEN $7 ELSE "coverUrl" END,
             "iconUrl" = CASE WHEN $8::boolean THEN $9 ELSE "iconUrl" END,
             "defaultChannelId" = CASE WHEN $10::boolean THEN $11 ELSE "defaultChannelId" END,
             "updatedAt" = CASE WHEN $13::boolean THEN $12::timestamp ELSE "updatedAt" END,
             name = COALESCE($14, name),
             visibility = COALESCE($15, visibility),
             category = CASE WHEN $16::boolean THEN $17 ELSE category END,
             tagline = CASE WHEN $18::boolean THEN $19 ELSE tagline END
           WHERE id = $1
           RETURNING *)
         SELECT )",
      PROJECT_JSON_SQL, " FROM p"});
  auto row =
      sql_one(state, sql,
              {project_id, library != nullptr, library_value, description != nullptr, new_description, cover != nullptr,
               cover_path, icon != nullptr, icon_path, default_channel != nullptr, channel_id, utc_now_millis_text(),
               writes, new_name, new_visibility, category != nullptr, new_category, tagline != nullptr, new_tagline});
  if (!row) throw record_missing_error("Project");
  json::Value project = parse_db_json(row->text(0));
  emit_to_project(state, organization_id, project_id, events::project_updated(project));
  return project;
}

std::vector<UnreadCount> count_unread_messages(const AppState& state, const std::vector<std::string>& channel_ids,
                                               const std::string& user_id) {
  std::vector<UnreadCount> out;
  if (channel_ids.empty()) return out;
  pg::Lease db = sql_lease(state);
  // The user's read marks in a statement of their own, so that the count below joins nothing and
  // its plan cannot depend on what the planner believes of the marks table. One pass over the
  // user's marks whatever the plan: the user's index, or the table when it looks small. The marks
  // (to the millisecond, as stored) come back as ISO 8601 text, which the count reads back exactly
  // whatever the session's DateStyle (a plain ::text follows it, and some styles do not read back).
  static const std::string marks_sql =
      "SELECT \"channelId\", " + iso_timestamp_sql(R"("lastReadAt")") + R"( FROM "ChannelRead" WHERE "userId" = $1)";
  std::unordered_map<std::string, std::string> marks;
  for (const auto& row : sql_all(db, marks_sql, {user_id})) {
    marks.emplace(row.str(0), row.str(1));
  }
  out.reserve(channel_ids.size());
  std::vector<std::string> from;
  from.reserve(channel_ids.size());
  for (const auto& id : channel_ids) {
    auto mark = marks.find(id);
    const bool marked = mark != marks.end();
    out.push_back({id, 0, marked});
    from.push_back(marked ? mark->second : "-infinity");
  }
  // A lateral count per channel from its mark on (from the start without one), so that each is an
  // index range scan on ("channelId", "createdAt") under any plan, custom or generic; never one
  // scan over the whole table, never one statement per channel. The upper bound "infinity" leaves
  // every row in, but makes the mark's side a closed range, which the planner estimates as narrow:
  // it then walks the index itself instead of building a bitmap of heap pages for every channel
  // (a third of the time at 10 messages a channel, and no page table allocated and freed per
  // channel, which the database's allocator may hand back to the system and fault in again).
  auto rows = sql_all(db,
                      R"(SELECT u.n
         FROM unnest($1::text[], $2::timestamp[]) WITH ORDINALITY AS k(id, mark, i)
         CROSS JOIN LATERAL (
           SELECT count(*) AS n FROM "ChannelMessage" m
           WHERE m."channelId" = k.id AND m."createdAt" > k.mark AND m."createdAt" <= 'infinity'::timestamp
             AND m."authorId" <> $3 AND m."parentId" IS NULL) u
         ORDER BY k.i)",
                      {pg::text_array(channel_ids), pg::text_array(from), user_id});
  for (std::size_t i = 0; i < rows.size() && i < out.size(); ++i) out[i].count = rows[i].i64(0);
  return out;
}

std::string load_channel_tree(const AppState& state, const std::string& organization_id, const std::string& project_id,
                              const std::string& user_id) {
  require_organization_role(state, organization_id, user_id);
  require_project_member(state, project_id, organization_id, user_id);
  // Every category of the project, binned ones too (whether it ever had one), each live one with
  // its live channels: categories in position order, then each one's channels in position order.
  static const std::string layout_sql = R"(
      WITH cat AS (SELECT id, name, position, "deletedAt" IS NULL AS live, row_number() OVER (ORDER BY position) AS k
                   FROM "ChannelCategory" WHERE "projectId" = $1)
      SELECT cat.id, cat.name, cat.position, cat.live, ch.id, ch.name, ch.topic, ch.type::text, ch.position
      FROM cat LEFT JOIN LATERAL (
          SELECT ch.id, ch.name, ch.topic, ch.type, ch.position, row_number() OVER (ORDER BY ch.position) AS k
          FROM "ProjectChannel" ch WHERE ch."categoryId" = cat.id AND ch."deletedAt" IS NULL AND cat.live) ch ON true
      ORDER BY cat.k, ch.k)";
  std::vector<pg::Row> rows = sql_all(state, layout_sql, {project_id});
  if (rows.empty()) {
    // Two first listings may overlap: the project's advisory lock lets one of them lay down the
    // default set; the other counts again under the lock and finds it.
    sql_transaction(state, [&](pg::Transaction& tx) {
      lock_project_layout(tx, project_id);
      if (sql_one(tx, R"(SELECT count(*) FROM "ChannelCategory" WHERE "projectId" = $1)", {project_id})->i64(0) == 0) {
        create_default_channels(tx, project_id, utc_now_millis_text());
      }
    });
    rows = sql_all(state, layout_sql, {project_id});
  }

  std::vector<std::string> channel_ids;
  channel_ids.reserve(rows.size());
  for (const auto& row : rows) {
    if (!row.is_null(4)) channel_ids.push_back(row.str(4));
  }
  const std::unordered_set<std::string> visible = filter_visible_channels(state, channel_ids, organization_id, user_id);
  std::vector<std::string> shown;  // the channels the caller may view, in order
  for (auto& id : channel_ids) {
    if (visible.count(id)) shown.push_back(std::move(id));
  }
  const std::vector<UnreadCount> counts = count_unread_messages(state, shown, user_id);

  std::string body;
  json::Writer out(body);
  out.begin_array();
  std::size_t k = 0;  // the next shown channel
  for (std::size_t i = 0; i < rows.size();) {
    const pg::Row& category = rows[i];
    const std::string_view category_id = category.text(0);
    const bool live = category.boolean(3);
    if (live) {
      out.begin_object().key("id").string(category_id).key("name").string(category.text(1)).key("position");
      out.value(category.i64(2)).key("channels").begin_array();
    }
    for (; i < rows.size() && rows[i].text(0) == category_id; ++i) {
      const pg::Row& ch = rows[i];
      if (ch.is_null(4) || k >= shown.size() || ch.text(4) != shown[k]) continue;
      out.begin_object().key("id").string(ch.text(4)).key("name").string(ch.text(5)).key("topic");
      if (ch.is_null(6)) {
        out.value(nullptr);
      } else {
        out.string(ch.text(6));
      }
      out.key("type").string(ch.text(7)).key("position").value(ch.i64(8));
      out.key("unread").value(k < counts.size() ? counts[k].count : 0).end_object();
      ++k;
    }
    if (live) out.end_array().end_object();
  }
  out.end_array();
  return body;
}

void lock_project_layout(pg::Session& tx, const std::string& project_id) {
  sql_exec(tx, R"(SELECT pg_advisory_xact_lock(1263819340, hashtext($1)))", {project_id});
}

}  // namespace kovra
