// The routes of a channel's permission overrides: the view, the set-or-clear route and the delete
// route.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "channel_permissions/channel_permissions.h"
#include "channel_permissions/override_rules.h"
#include "channel_permissions/override_store.h"
#include "core/body.h"
#include "core/error.h"
#include "core/response.h"
#include "roles/role_store.h"
#include "stream/emit.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kovra {

namespace {

// Full Unicode upper-casing without locale rules: "role", "Role" and "ROLE" all become "ROLE".
std::string upper_unicode(const std::string& text) {
  std::string out;
  // The root locale keeps the result independent of the server's default locale. toUTF8String
  // appends to its argument, so `out` has to start empty.
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Shared by the view and the set route, so an override has the same four members whether it is
// listed or has just been written.
json::Value override_json(const std::string& type, const std::string& id, const std::vector<std::string>& allow,
                          const std::vector<std::string>& deny) {
  return json_object({{"targetType", type}, {"targetId", id}, {"allow", allow}, {"deny", deny}});
}

// Owned copies of the caller and the path parameters. The view route's pattern has no targetType
// or targetId segment, so its handler must not rely on the last two fields.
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

// The permission checks take a channel, an organization and a user, but no project. This lookup is
// what ties the channel to the project in the path, so each handler's flow runs it before the
// permission check and before any write.
void require_project_channel(const AppState& state, const std::string& organization_id, const std::string& project_id,
                             const std::string& channel_id) {
  if (!is_project_channel(state, organization_id, project_id, channel_id)) {
    throw api_error(404, "CHANNEL_NOT_FOUND", "Kanal bulunamadı.");
  }
}

// The write routes call this after their store call has returned, so that a client which reads the
// view again on the event finds the change. The event names the channel but carries no override
// lists.
void emit_channel_permissions_changed(const AppState& state, const std::string& organization_id,
                                      const std::string& project_id, const std::string& channel_id) {
  emit_to_project(state, OrganizationId(organization_id), ProjectId(project_id),
                  events::channel_permissions(project_id, channel_id, std::nullopt));
}

json::Value channel_permission_overrides(const AppState& state, const std::string& user_id,
                                         const std::string& organization_id, const std::string& project_id,
                                         const std::string& channel_id) {
  require_project_channel(state, organization_id, project_id, channel_id);
  require_channel_permissions(state, ChannelId(channel_id), OrganizationId(organization_id), UserId(user_id),
                              {perm::CHANNEL_VIEW});

  json::Value overrides = json::Value::array();
  // The stored lists pass through keep_channel_permissions before they are shown. The set route
  // answers with the lists it parsed from the body and has no such step.
  for (const auto& o : list_channel_overrides(state, channel_id)) {
    overrides.push_back(
        override_json(o.target_type, o.target_id, keep_channel_permissions(o.allow), keep_channel_permissions(o.deny)));
  }
  json::Value roles = list_override_roles(state, project_id);
  json::Value groups = list_override_groups(state, project_id);
  json::Value members = list_override_members(state, project_id);
  std::vector<std::string> mine =
      compute_channel_permissions(state, ChannelId(channel_id), OrganizationId(organization_id), UserId(user_id));
  // Derived from the same list that is sent as "mine", so the two cannot disagree: with
  // CHANNEL_PERMISSIONS in `mine` it is true, with CHANNEL_VIEW alone it is false. The write
  // routes require this same permission.
  bool can_edit = std::find(mine.begin(), mine.end(), perm::CHANNEL_PERMISSIONS) != mine.end();

  json::Value catalog = json::Value::array();
  for (auto& entry : build_permission_catalog_json()) {
    // An entry without a "channel" member, or with any value other than true, is left out;
    // contains() is tested before the member is read. Kept entries are moved out, so the catalog
    // must be built anew for each call and not shared.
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

http::Response get_channel_permissions(Frame& f, const AppState& state) {
  ChannelPath path = read_path(f);
  // No permission check is needed here: channel_permission_overrides checks the channel and
  // CHANNEL_VIEW itself before it reads any list.
  return json_response(200, channel_permission_overrides(state, path.caller.sub, path.organization_id, path.project_id,
                                                         path.channel_id));
}

http::Response set_channel_permission_override(Frame& f, const AppState& state) {
  ChannelPath path = read_path(f);
  require_project_channel(state, path.organization_id, path.project_id, path.channel_id);
  require_channel_permissions(state, ChannelId(path.channel_id), OrganizationId(path.organization_id),
                              UserId(path.caller.sub), {perm::CHANNEL_PERMISSIONS});

  // The upper-case form is used for the comparison, the stored row and the reply, so "role" and
  // "Role" in the path address one override, "ROLE".
  const std::string type = upper_unicode(path.target_type);
  // Each kind of target is looked up within the path's project, so an id that fails its lookup
  // gets a 404 and no override is written for it.
  if (type == "ROLE") {
    if (!is_overridable_role(state, path.target_id, path.project_id)) {
      throw api_error(404, "ROLE_NOT_FOUND", "Rol bulunamadı ya da kural konulamaz.");
    }
  } else if (type == "GROUP") {
    if (!is_project_user_group(state, path.target_id, path.project_id)) {
      throw api_error(404, "USER_GROUP_NOT_FOUND", "Grup bulunamadı.");
    }
  } else if (type == "USER") {
    if (!has_member_row(state, path.target_id, path.project_id)) {
      throw api_error(404, "MEMBER_NOT_FOUND", "Üye bulunamadı.");
    }
  } else {
    throw api_error(404, "TARGET_INVALID", "Geçersiz hedef.");
  }

  const ChannelOverrideLists lists = ChannelOverrideLists::read(f.body);
  const std::vector<std::string>& allow = lists.allow;
  const std::vector<std::string>& deny = lists.deny;

  // Two empty lists mean "clear": the row is deleted instead of being stored empty. With allow []
  // and deny [] the reply has both lists empty plus "removed": true; with one entry in either list
  // the override is upserted below.
  if (allow.empty() && deny.empty()) {
    delete_override(state, path.channel_id, type, path.target_id);
    emit_channel_permissions_changed(state, path.organization_id, path.project_id, path.channel_id);
    json::Value out = override_json(type, path.target_id, {}, {});
    json::append_member(out, "removed", true);
    return json_response(200, out);
  }
  auto stored = upsert_override(state, path.channel_id, type, path.target_id, allow, deny);
  // Thrown before the emit, so clients are not told of a change that returned no row.
  if (!stored) throw internal_error("ChannelPermission upsert returned no row");
  emit_channel_permissions_changed(state, path.organization_id, path.project_id, path.channel_id);
  // The type and id come from the returned row, the lists from the request.
  return json_response(200, override_json(stored->first, stored->second, allow, deny));
}

http::Response delete_channel_permission_override(Frame& f, const AppState& state) {
  ChannelPath path = read_path(f);
  require_project_channel(state, path.organization_id, path.project_id, path.channel_id);
  require_channel_permissions(state, ChannelId(path.channel_id), OrganizationId(path.organization_id),
                              UserId(path.caller.sub), {perm::CHANNEL_PERMISSIONS});
  // The target is not looked up here, unlike in the set route, so an override can still be removed
  // after its role, group or member has gone. The outcome of the delete is not examined: the event
  // and "removed": true follow whenever the call returns, so repeating the request gives the same
  // reply.
  delete_override(state, path.channel_id, upper_unicode(path.target_type), path.target_id);
  emit_channel_permissions_changed(state, path.organization_id, path.project_id, path.channel_id);
  return json_response(200, json_object({{"removed", true}}));
}

http::Router channel_permissions_router(const AppState& state) {
  constexpr std::string_view view =
      "/organizations/{organizationId}/projects/{projectId}/channels/{channelId}/permissions";
  constexpr std::string_view target =
      "/organizations/{organizationId}/projects/{projectId}/channels/{channelId}/permissions/{targetType}/{targetId}";
  RouteTable routes(state);
  // PUT and DELETE share one pattern and differ by method. Only PUT asks for a JSON body, because
  // its handler is the only one that reads f.body.
  routes.get(view, "get_channel_permissions", get_channel_permissions).bearer().path();
  routes.put(target, "set_channel_permission_override", set_channel_permission_override).bearer().path().json_body();
  routes.del(target, "delete_channel_permission_override", delete_channel_permission_override).bearer().path();
  return routes.build();
}

}  // namespace kovra
