// The permission overrides of one channel: the view, the set-or-clear route and the delete route.
#include "channel_permissions/channel_permissions.h"

#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "core/body.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/response.h"
#include "stream/emit.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kovra {

namespace {

// Full Unicode upper-casing without locale rules: "role", "Role" and "ROLE" all become "ROLE".
std::string upper_unicode(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

json::Value override_json(const std::string& type, const std::string& id, const std::vector<std::string>& allow,
                          const std::vector<std::string>& deny) {
  return json_object({{"targetType", type}, {"targetId", id}, {"allow", allow}, {"deny", deny}});
}

struct ChannelPath {
  AuthUser caller;
  std::string organization_id;
  std::string project_id;
  std::string channel_id;
  std::string target_type;
  std::string target_id;
};

ChannelPath read_path(const Frame& f) {
  ChannelPath path;
  path.caller = f.caller;
  path.organization_id = f.param("organizationId");
  path.project_id = f.param("projectId");
  path.channel_id = f.param("channelId");
  path.target_type = f.param("targetType");
  path.target_id = f.param("targetId");
  return path;
}

}  // namespace

void require_project_channel(const AppState& state, const std::string& organization_id, const std::string& project_id,
                             const std::string& channel_id) {
  auto row = sql_one(state,
                     R"(SELECT 1 FROM "ProjectChannel" ch
         JOIN "ChannelCategory" c ON c.id = ch."categoryId"
         JOIN "Project" p ON p.id = c."projectId"
         WHERE ch.id = $1 AND ch."deletedAt" IS NULL AND c."projectId" = $2 AND p."organizationId" = $3
         LIMIT 1)",
                     {channel_id, project_id, organization_id});
  if (!row) throw api_error(404, "CHANNEL_NOT_FOUND", "Kanal bulunamadı.");
}

bool target_exists(const AppState& state, const char* statement, const std::string& target_id,
                   const std::string& project_id) {
  return sql_one(state, statement, {target_id, project_id}).has_value();
}

void emit_channel_permissions_changed(const AppState& state, const std::string& organization_id,
                                      const std::string& project_id, const std::string& channel_id) {
  emit_to_project(state, organization_id, project_id,
                  events::channel_permissions(project_id, channel_id, std::nullopt));
}

json::Value channel_permission_overrides(const AppState& state, const std::string& user_id,
                                         const std::string& organization_id, const std::string& project_id,
                                         const std::string& channel_id) {
  require_project_channel(state, organization_id, project_id, channel_id);
  require_channel_permissions(state, channel_id, organization_id, user_id, {perm::CHANNEL_VIEW});

  json::Value overrides = json::Value::array();
  for (const auto& row : sql_all(state,
                                 R"(SELECT "targetType", "targetId", to_json(allow)::text, to_json(deny)::text
              FROM "ChannelPermission" WHERE "channelId" = $1 ORDER BY "updatedAt" ASC)",
                                 {channel_id})) {
    overrides.push_back(override_json(row.str(0), row.str(1),
                                      keep_channel_permissions(parse_json_text_array(row.text(2))),
                                      keep_channel_permissions(parse_json_text_array(row.text(3)))));
  }
  json::Value roles = parse_db_json_rows(sql_all(
      state,
      R"(SELECT json_build_object('id', id, 'handle', handle, 'name', name, 'color', color, 'everyone', everyone)
         FROM "Role" WHERE "projectId" = $1 AND founder = false ORDER BY everyone DESC, handle ASC)",
      {project_id}));
  json::Value groups = parse_db_json_rows(
      sql_all(state,
              R"(SELECT json_build_object('id', g.id, 'handle', g.handle, 'name', g.name, 'color', g.color,
           'memberCount', (SELECT count(*) FROM "UserGroupMember" x WHERE x."groupId" = g.id))
         FROM "UserGroup" g WHERE g."projectId" = $1 ORDER BY g.handle ASC)",
              {project_id}));
  json::Value members = parse_db_json_rows(
      sql_all(state,
              R"(SELECT json_build_object('id', u.id, 'username', u.username, 'displayName', u."displayName",
           'avatarUrl', u."avatarUrl", 'owner', m.role = 'OWNER')
         FROM "ProjectMember" m JOIN "User" u ON u.id = m."userId"
         WHERE m."projectId" = $1 ORDER BY m."joinedAt" ASC, u.id ASC)",
              {project_id}));
  std::vector<std::string> mine = compute_channel_permissions(state, channel_id, organization_id, user_id);
  bool can_edit = std::find(mine.begin(), mine.end(), perm::CHANNEL_PERMISSIONS) != mine.end();

  json::Value catalog = json::Value::array();
  for (auto& entry : build_permission_catalog_json()) {
    if (entry.is_object() && entry.contains("channel") && entry["channel"] == true) catalog.push_back(std::move(entry));
  }
  return json_object({{"catalog", std::move(catalog)},
                      {"overrides", std::move(overrides)},
                      {"roles", std::move(roles)},
                      {"groups", std::move(groups)},
                      {"members", std::move(members)},
                      {"mine", mine},
                      {"canEdit", can_edit}});
}

http::Response get_channel_permissions(Frame& f, AppState& state) {
  ChannelPath path = read_path(f);
  return json_response(200, channel_permission_overrides(state, path.caller.sub, path.organization_id, path.project_id,
                                                         path.channel_id));
}

http::Response set_channel_permission_override(Frame& f, AppState& state) {
  ChannelPath path = read_path(f);
  json::Value& body = f.body;
  require_project_channel(state, path.organization_id, path.project_id, path.channel_id);
  require_channel_permissions(state, path.channel_id, path.organization_id, path.caller.sub,
                              {perm::CHANNEL_PERMISSIONS});

  const std::string type = upper_unicode(path.target_type);
  if (type == "ROLE") {
    if (!target_exists(state, R"(SELECT 1 FROM "Role" WHERE id = $1 AND "projectId" = $2 AND founder = false)",
                       path.target_id, path.project_id)) {
      throw api_error(404, "ROLE_NOT_FOUND", "Rol bulunamadı ya da kural konulamaz.");
    }
  } else if (type == "GROUP") {
    if (!target_exists(state, R"(SELECT 1 FROM "UserGroup" WHERE id = $1 AND "projectId" = $2)", path.target_id,
                       path.project_id)) {
      throw api_error(404, "USER_GROUP_NOT_FOUND", "Grup bulunamadı.");
    }
  } else if (type == "USER") {
    if (!target_exists(state, R"(SELECT 1 FROM "ProjectMember" WHERE "userId" = $1 AND "projectId" = $2)",
                       path.target_id, path.project_id)) {
      throw api_error(404, "MEMBER_NOT_FOUND", "Üye bulunamadı.");
    }
  } else {
    throw api_error(404, "TARGET_INVALID", "Geçersiz hedef.");
  }

  std::vector<std::string> allow = parse_channel_permission_list(find_member(body, "allow"));
  std::vector<std::string> deny = parse_channel_permission_list(find_member(body, "deny"));
  std::erase_if(deny,
                [&](const std::string& key) { return std::find(allow.begin(), allow.end(), key) != allow.end(); });

  if (allow.empty() && deny.empty()) {
    sql_exec(state,
             R"(DELETE FROM "ChannelPermission" WHERE "channelId" = $1 AND "targetType" = $2 AND "targetId" = $3)",
             {path.channel_id, type, path.target_id});
    emit_channel_permissions_changed(state, path.organization_id, path.project_id, path.channel_id);
    json::Value out = override_json(type, path.target_id, {}, {});
    json::append_member(out, "removed", true);
    return json_response(200, out);
  }
  auto row =
      sql_one(state,
              R"(INSERT INTO "ChannelPermission" (id, "channelId", "targetType", "targetId", allow, deny, "updatedAt")
         VALUES ($1, $2, $3, $4, $5::text[], $6::text[], $7::timestamp)
         ON CONFLICT ("channelId", "targetType", "targetId")
         DO UPDATE SET allow = EXCLUDED.allow, deny = EXCLUDED.deny, "updatedAt" = EXCLUDED."updatedAt"
         RETURNING "targetType", "targetId")",
              {random_uuid_v4(), path.channel_id, type, path.target_id, pg::text_array(allow), pg::text_array(deny),
               utc_now_millis_text()});
  if (!row) throw internal_error("ChannelPermission upsert returned no row");
  emit_channel_permissions_changed(state, path.organization_id, path.project_id, path.channel_id);
  return json_response(200, override_json(row->str(0), row->str(1), allow, deny));
}

http::Response delete_channel_permission_override(Frame& f, AppState& state) {
  ChannelPath path = read_path(f);
  require_project_channel(state, path.organization_id, path.project_id, path.channel_id);
  require_channel_permissions(state, path.channel_id, path.organization_id, path.caller.sub,
                              {perm::CHANNEL_PERMISSIONS});
  sql_exec(state, R"(DELETE FROM "ChannelPermission" WHERE "channelId" = $1 AND "targetType" = $2 AND "targetId" = $3)",
           {path.channel_id, upper_unicode(path.target_type), path.target_id});
  emit_channel_permissions_changed(state, path.organization_id, path.project_id, path.channel_id);
  return json_response(200, json_object({{"removed", true}}));
}

http::Router channel_permissions_router(const AppState& state) {
  constexpr std::string_view view =
      "/organizations/{organizationId}/projects/{projectId}/channels/{channelId}/permissions";
  constexpr std::string_view target =
      "/organizations/{organizationId}/projects/{projectId}/channels/{channelId}/permissions/{targetType}/{targetId}";
  RouteTable routes(state);
  routes.get(view, "get_channel_permissions", get_channel_permissions).bearer().path();
  routes.put(target, "set_channel_permission_override", set_channel_permission_override).bearer().path().json_body();
  routes.del(target, "delete_channel_permission_override", delete_channel_permission_override).bearer().path();
  return routes.build();
}

}  // namespace kovra
