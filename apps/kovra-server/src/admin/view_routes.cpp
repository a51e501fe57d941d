// The administration views (permission matrix, my permissions, channels, access, members,
// overview) and the invite routes.
#include "access/perm.h"
#include "access/route_table.h"
#include "access/scope.h"
#include "accounts/ctx.h"
#include "admin/admin_routes.h"
#include "admin/admin_rules.h"
#include "admin/admin_views_json.h"
#include "admin/invite_store.h"
#include "admin/view_store.h"
#include "community/organizations.h"
#include "core/body.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/invite_code.h"
#include "core/query.h"
#include "core/response.h"
#include "http/url.h"
#include "projects/activity.h"
#include "projects/project_store.h"
#include "stream/emit.h"
#include "text/time.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kovra {

namespace {

// Answers the administration screens of a project, the caller's own permissions and the invite
// requests. A handler takes the ProjectScope from its Frame, and the administration ones check a
// permission key before they read or write; the stores then deliver rows that are joined here in
// memory by user, role or channel id. Small answers are built as a json::Value tree, while the
// permission matrix and the access view are written straight into a string. Invite changes run in
// a transaction, and the answer is loaded once it is done.
constexpr std::int64_t DAY_MILLIS = 86400000;

// The query string as the framework reads it for a handler that takes it; none when it cannot be
// read as name and value pairs, which the framework refuses before the handler's own steps.
std::optional<QueryMap> framework_query(const http::Request& request) {
  // Parsed here just to find out whether it can be read; the pairs themselves come from query_map
  // below.
  if (!platform::http::parse_form(request.query)) return std::nullopt;
  return query_map(request);
}

// Plain text rather than the JSON error that api_error gives elsewhere, so that it matches the
// framework's own refusal.
http::Response query_refused() { return http::Response::text(400, "Failed to deserialize query string"); }

// Lets a handler check the key and take the scope in one expression. The reference points into the
// Frame, so it must not outlive it.
const ProjectScope& scope_with_permission(Frame& f, const AppState& state, PermKey key) {
  require_scope_permission(f.scope, state, key);
  return f.scope;
}

// --- permission matrix -------------------------------------------------------------------------

void write_strings(json::Writer& out, const std::vector<std::string>& list) {
  out.begin_array();
  for (const auto& item : list) out.string(item);
  out.end_array();
}

// The text, or null.
void write_text_or_null(json::Writer& out, const std::optional<std::string>& text) {
  if (!text) {
    out.value(nullptr);
  } else {
    out.string(*text);
  }
}

// The answer is written as text: its members, roles and groups are rows of their own.
std::string access_matrix(ProjectScope& scope, const AppState& state) {
  // The check comes before the first query, so a caller without the key costs no reads of the
  // matrix.
  require_scope_permission(scope, state, perm::MEMBER_ROLES);
  const std::string& project_id = scope.project_id;

  const std::vector<MatrixMemberRow> members = list_matrix_members(state, project_id);
  std::vector<std::string> member_ids;
  member_ids.reserve(members.size());
  for (const auto& member : members) member_ids.push_back(member.user_id);
  // Every member's access from one read of the project's roles; a member who cannot be resolved
  // fails the whole matrix.
  const std::vector<ProjectAccess> accesses = load_project_accesses(state, ProjectId(project_id), member_ids);

  const std::vector<MatrixRoleRow> roles = list_matrix_roles(state, project_id);
  std::vector<std::string> role_ids;
  role_ids.reserve(roles.size());
  for (const auto& role : roles) role_ids.push_back(role.id);

  const std::vector<std::string> groups = list_matrix_groups(state, project_id);
  const std::unordered_map<std::string, std::vector<std::string>> holders = list_role_holders(state, role_ids);

  std::string body;
  json::Writer out(body);
  out.begin_object().key("projectId").string(project_id);
  out.key("catalog").value(build_permission_catalog_json());
  out.key("members").begin_array();
  // One buffer serves every member; it is cleared at the start of each turn and keeps its
  // capacity.
  std::vector<std::string> held;
  for (std::size_t k = 0; k < members.size(); ++k) {
    const MatrixMemberRow& member = members[k];
    // Members, member_ids and accesses are matched by position alone, so load_project_accesses has
    // to give one entry for each id in the order passed. Sorting or filtering one of the three
    // would give members someone else's permissions.
    const ProjectAccess& access = accesses[k];
    out.begin_object().key("id").string(member_ids[k]).key("username");
    write_text_or_null(out, member.username);
    out.key("displayName");
    write_text_or_null(out, member.display_name);
    out.key("avatarUrl");
    write_text_or_null(out, member.avatar_url);
    out.key("owner").value(member.owner).key("roleIds");
    held.clear();
    for (const auto& role : access.roles) {
      // The everyone role is left out of a member's roleIds; its own entry further down lists the
      // whole membership instead.
      if (!role.everyone) held.push_back(role.id);
    }
    write_strings(out, held);
    out.key("allow");
    // These are the member's personal allow and deny lists as stored, normalized; "effective"
    // below is the resolved set from load_project_accesses.
    write_strings(out, normalize_permissions(member.allow));
    out.key("deny");
    write_strings(out, normalize_permissions(member.deny));
    out.key("effective");
    write_strings(out, access.permissions);
    out.end_object();
  }
  out.end_array().key("groups").begin_array();
  // Each group is already JSON text from the store, so it is written through compact; string()
  // would quote it as a text value.
  for (const auto& group : groups) out.compact(group);
  out.end_array().key("roles").begin_array();
  for (const auto& role : roles) {
    const bool everyone = role.everyone;
    out.begin_object().key("id").string(role.id).key("handle").string(role.handle).key("name").string(role.name);
    out.key("color");
    write_text_or_null(out, role.color);
    out.key("description");
    write_text_or_null(out, role.description);
    out.key("everyone").value(everyone).key("founder").value(role.founder).key("permissions");
    write_strings(out, normalize_permissions(role.permissions));
    // The everyone role takes its count and ids from the member list, not from assignments, so a
    // member needs no row of his own to be counted.
    if (everyone) {
      out.key("memberCount").value(member_ids.size()).key("memberIds");
      write_strings(out, member_ids);
    } else {
      // Someone who holds the role both directly and through a group counts once: direct [a, b]
      // and group [b, c] give a set of a, b, c and a memberCount of 3. The ids written next to it
      // come from list_role_holders, a separate read, so a change to what counts as a holder has
      // to be made in both places.
      std::unordered_set<std::string> distinct(role.direct_member_ids.begin(), role.direct_member_ids.end());
      distinct.insert(role.group_member_ids.begin(), role.group_member_ids.end());
      out.key("memberCount").value(distinct.size()).key("memberIds");
      // A role without holders has no entry in the map. The named empty list lets both branches
      // below be references, so no holder list is copied.
      static const std::vector<std::string> none;
      auto it = holders.find(role.id);
      write_strings(out, it == holders.end() ? none : it->second);
    }
    out.key("groups").compact(role.groups);
    out.end_object();
  }
  out.end_array().end_object();
  return body;
}

// --- access view -------------------------------------------------------------------------------

}  // namespace

// Checks the permission itself, so a caller from outside these handlers is held to the same key as
// admin_get_access. Returns finished JSON text, to be sent as it is and not serialized again.
std::string build_admin_access_view(const AppState& state, ProjectScope& scope) {
  require_scope_permission(scope, state, perm::MEMBER_ROLES);
  const std::string& project_id = scope.project_id;

  const std::vector<AccessMemberRow> members = list_access_members(state, project_id);
  const std::optional<ProjectNameOwner> project = find_project_name_owner(state, project_id);
  if (!project) throw record_missing_error("Project");

  const std::vector<AccessChannelRow> channels = list_access_channels(state, project_id);
  // The order of channel_ids sets the channel numbering: the loop that writes the channels later
  // asks for visibility by position c, so both must follow the order of channels.
  std::vector<std::string> channel_ids;
  channel_ids.reserve(channels.size());
  for (const auto& channel : channels) channel_ids.push_back(channel.id);

  // The channels, roles and overrides are read once for all members; each member's set is then
  // worked out on its own, in member order.
  std::vector<std::string> user_ids;
  user_ids.reserve(members.size());
  for (const auto& member : members) user_ids.push_back(member.user_id);
  const ChannelVisibility visibility =
      ChannelVisibility::load(state, channel_ids, OrganizationId(scope.organization_id), user_ids);
  VisibleChannels visible;
  visible.by_member.reserve(members.size());
  for (const auto& member : members)
    visible.by_member[member.user_id] = visibility.visible_channel_flags(member.user_id);

  // The answer runs to megabytes (every channel lists its viewers): it is written as text, never
  // built as a tree.
  std::string body;
  // Room for the longest answer (every member sees every channel), so that it is never moved.
  std::size_t ids = 0;
  // The 3 is for two quotes and a comma, so a 36-character id takes 39 bytes.
  for (const auto& member : members) ids += member.user_id.size() + 3;
  // The id list is counted once here for "memberIds" and once more for each channel below. With
  // 100 members of 36-character ids, one list is 3,900 bytes; 50 channels bring it to 51 lists, or
  // 198,900 bytes, before names and keys. The 256 covers the outer keys and the project's own
  // fields, and the 96 the keys and type of a channel. A new field in the answer needs its share
  // added here.
  std::size_t room = 256 + ids;
  for (const auto& member : members) room += member.member.size() + 1;
  for (const auto& channel : channels)
    room += channel.id.size() + channel.name.size() + channel.category.size() + 96 + ids;
  body.reserve(room);
  json::Writer out(body);
  out.begin_object().key("projectId").string(project_id).key("members").begin_array();
  for (const auto& member : members) out.compact(member.member);
  // "projects" is an array, but this view puts exactly one project in it, the one of the scope.
  out.end_array().key("projects").begin_array().begin_object();
  out.key("id").string(project_id).key("name").string(project->name).key("ownerId").string(project->owner_id);
  out.key("memberIds").begin_array();
  for (const auto& id : user_ids) out.string(id);
  out.end_array().key("channels").begin_array();
  // Built after by_member has been filled for each member, since it joins the member rows with
  // those flags.
  const VisibleRows rows(members, visible);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const AccessChannelRow& channel = channels[c];
    out.begin_object().key("id").string(channel.id).key("name").string(channel.name);
    out.key("type").string(channel.type).key("category").string(channel.category);
    out.key("visibleUserIds").begin_array();
    // The cursor is the place in the member list where the search for the next viewer goes on. It
    // has to start at 0 for each channel; carried over, it would skip the members before it.
    std::size_t cursor = 0;
    while (auto id = next_visible_user_id(members, cursor, rows, c)) out.string(*id);
    out.end_array().end_object();
  }
  out.end_array().end_object().end_array().end_object();
  return body;
}

namespace {

// --- member list -------------------------------------------------------------------------------

json::Value admin_member_list(const AppState& state, ProjectScope& scope) {
  // Asks for ADMIN_PANEL, not for MEMBER_ROLES as the matrix and the access view do.
  require_scope_permission(scope, state, perm::ADMIN_PANEL);
  const std::string& project_id = scope.project_id;

  std::vector<AdminMemberRow> rows = list_admin_members(state, project_id);
  const std::unordered_map<std::string, std::int64_t> counts = count_channel_messages_by_author(state, project_id);

  // Roles and groups are gathered per user in maps and joined to the member rows at the end, which
  // avoids queries for each member. A user without roles or groups has no entry in the map
  // concerned.
  std::unordered_map<std::string, json::Value> roles_by_user;
  for (const MemberListRoleRow& role : list_member_list_roles(state, project_id)) {
    // Kept apart from seen because it answers another question: whether the user holds the role
    // directly, whichever list he was found in.
    const std::unordered_set<std::string> direct_set(role.direct_member_ids.begin(), role.direct_member_ids.end());
    std::unordered_set<std::string> seen;
    // Adds the current role to one user's list, at most once per role. With direct [a] and group
    // [a, b], user a gets one entry with viaGroup false and b one with viaGroup true, so a direct
    // assignment outweighs a group.
    auto give = [&](const std::string& user_id) {
      if (!seen.insert(user_id).second) return;
      json::Value& list = roles_by_user[user_id];
      // Indexing the map creates a null value for a new user; it has to become an array before the
      // first push_back.
      if (list.is_null()) list = json::Value::array();
      list.push_back(json_object({{"id", role.id},
                                  {"handle", role.handle},
                                  {"name", role.name},
                                  {"color", text_or_null(role.color)},
                                  {"founder", role.founder},
                                  {"viaGroup", !direct_set.contains(user_id)}}));
    };
    for (const auto& user_id : role.direct_member_ids) give(user_id);
    for (const auto& user_id : role.group_member_ids) give(user_id);
  }

  std::unordered_map<std::string, json::Value> groups_by_user;
  for (MemberGroupRow& row : list_member_groups(state, project_id)) {
    json::Value& list = groups_by_user[row.user_id];
    if (list.is_null()) list = json::Value::array();
    // The row is a local of this loop, so its JSON can be moved out; user_id was used above,
    // before the move.
    list.push_back(std::move(row.group));
  }

  return build_admin_member_json(std::move(rows), std::move(roles_by_user), std::move(groups_by_user), counts);
}

// --- overview ----------------------------------------------------------------------------------

http::Response admin_overview(const AppState& state, ProjectScope& scope) {
  require_scope_permission(scope, state, perm::ADMIN_PANEL);
  std::optional<json::Value> organization = find_overview_organization(state, scope.organization_id);
  if (!organization) throw internal_error("Organization bulunamadı");
  json::Value organization_json = std::move(*organization);
  std::optional<json::Value> project = admin_project_json(state, scope.project_id);
  if (!project) throw record_missing_error("Project");
  json::Value project_json = std::move(*project);

  // Read once so that both bounds come from the same instant and the window is exactly 7 days, or
  // 604,800,000 ms. Two clock readings would let it drift.
  const std::int64_t reference = now_millis();
  const std::optional<ProjectOverviewCounts> counts =
      count_project_overview(state, scope.project_id, platform::text::utc_sql_millis(reference - 7 * DAY_MILLIS),
                             platform::text::utc_sql_millis(reference));
  if (!counts) throw record_missing_error("overview");
  const ProjectOverviewCounts& c = *counts;
  json::Value members = json_object({{"total", c.members},
                                     {"owners", c.owners},
                                     {"roles", c.roles},
                                     {"online", c.online},
                                     {"joinedThisWeek", c.joined_since},
                                     {"twoFactor", c.two_factor},
                                     {"banned", c.banned}});
  // The view covers a single project, so "projects" is fixed at 1 and "directMessages" at 0.
  // "messages" is the sum of the two counted kinds: 120 channel and 30 group messages give 150.
  json::Value content = json_object({{"projects", 1},
                                     {"channels", c.channels},
                                     {"deletedChannels", c.deleted_channels},
                                     {"groups", c.groups},
                                     {"channelMessages", c.channel_messages},
                                     {"directMessages", 0},
                                     {"groupMessages", c.group_messages},
                                     {"messages", c.channel_messages + c.group_messages}});
  const std::string& version = state.config->version;
  // The organization and project values are moved into the answer and must not be used after this.
  json::Value answer = json_object({{"organization", std::move(organization_json)},
                                    {"project", std::move(project_json)},
                                    {"server", json_object({{"version", version.empty() ? "dev" : version}})},
                                    {"members", std::move(members)},
                                    {"content", std::move(content)},
                                    {"invites", c.invites},
                                    {"sessions", c.sessions}});
  // Measuring the uploads is blocking work, so it is handed over and the response is finished in
  // the second function. Both functions own what they use: state is captured by value and the
  // answer is moved in, so neither depends on this call's locals. The second is mutable because it
  // appends "storage" to its own copy, as the last member.
  return answer_after_blocking<json::Value>([state] { return measure_upload_usage(state); },
                                            [answer = std::move(answer)](json::Value storage) mutable {
                                              json::append_member(answer, "storage", std::move(storage));
                                              return json_ok(answer);
                                            });
}

}  // namespace

// Has two forms: with a projectId it answers for that project, without one it merges the caller's
// projects in the organization. The query is judged before the role check, so an unreadable one
// gets its 400 even from someone outside the organization.
http::Response get_my_organization_permissions(Frame& f, const AppState& state) {
  const AuthUser& caller = f.caller;
  const std::optional<QueryMap> query = framework_query(f.request());
  if (!query) return query_refused();
  const std::string organization_id = f.param("organizationId");
  require_organization_role(state, organization_id, caller.sub);

  const std::string* project_id = query_value(*query, "projectId");
  // An empty projectId counts as not given and leads to the merged form.
  if (project_id && !project_id->empty()) {
    // The id comes from the query, not from a scope resolved earlier, so membership in this
    // organization's project has to be established before its access is loaded.
    require_project_member(state, ProjectId(*project_id), OrganizationId(organization_id), UserId(caller.sub));
    const ProjectAccess access = load_project_access(state, ProjectId(*project_id), UserId(caller.sub));
    ChannelPermissionMap channels =
        compute_channel_permission_map(state, list_project_channel_ids(state, {*project_id}),
                                       OrganizationId(organization_id), UserId(caller.sub));
    return json_ok(build_my_permissions_json(access, *project_id, std::move(channels)));
  }

  const std::vector<std::string> project_ids =
      list_user_project_ids(state, UserId(caller.sub), OrganizationId(organization_id));
  // True as soon as the caller owns one of the projects; which one can be read from "projects"
  // below.
  bool owner = false;
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  json::Value projects = json::Value::object();
  for (const auto& id : project_ids) {
    const ProjectAccess access = load_project_access(state, ProjectId(id), UserId(caller.sub));
    owner = owner || access.owner;
    for (const auto& key : access.permissions) {
      // Builds the union in order of first appearance: a project with [a, b] followed by one with
      // [b, c] gives [a, b, c]. It tells that a key is held somewhere, not in which project.
      if (seen.insert(key).second) keys.push_back(key);
    }
    json::append_member(projects, id,
                        json_object({{"owner", access.owner}, {"permissions", json::Value(access.permissions)}}));
  }
  // One computation covers the channels of all the listed projects, instead of one in each turn of
  // the loop.
  ChannelPermissionMap channels = compute_channel_permission_map(state, list_project_channel_ids(state, project_ids),
                                                                 OrganizationId(organization_id), UserId(caller.sub));
  json::Value answer = json::Value::object();
  // A null projectId marks the merged form. Roles and the allow and deny lists belong to a single
  // project, so they stay empty arrays here.
  json::append_member(answer, "projectId", nullptr);
  json::append_member(answer, "owner", owner);
  json::append_member(answer, "permissions", json::Value(keys));
  json::append_member(answer, "roles", json::Value::array());
  json::append_member(answer, "allow", json::Value::array());
  json::append_member(answer, "deny", json::Value::array());
  json::append_member(answer, "channels", build_channel_permissions_json(std::move(channels)));
  json::append_member(answer, "projects", std::move(projects));
  return json_ok(answer);
}

// Both reads are for scope.user_id, so a user sees his own permissions and no permission key is
// asked for. The answer has the same form as the organization route gives for one projectId.
http::Response get_my_project_permissions(Frame& f, const AppState& state) {
  const ProjectScope& scope = f.scope;
  const ProjectAccess access = load_project_access(state, ProjectId(scope.project_id), UserId(scope.user_id));
  ChannelPermissionMap channels =
      compute_channel_permission_map(state, list_project_channel_ids(state, {scope.project_id}),
                                     OrganizationId(scope.organization_id), UserId(scope.user_id));
  return json_ok(build_my_permissions_json(access, scope.project_id, std::move(channels)));
}

http::Response admin_get_access(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  // The view is JSON text already; json_ok is for values that still have to be serialized.
  return json_text_response(200, build_admin_access_view(state, scope));
}

http::Response admin_get_overview(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  return admin_overview(state, scope);
}

http::Response admin_list_members(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  return json_ok(admin_member_list(state, scope));
}

// access_matrix does the permission check, so this handler must not answer from the scope before
// calling it.
http::Response admin_get_permission_matrix(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  return json_text_response(200, access_matrix(scope, state));
}

http::Response admin_list_invites(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  const std::optional<QueryMap> query = framework_query(f.request());
  if (!query) return query_refused();
  require_scope_permission(scope, state, perm::MEMBER_INVITE);
  const std::string* flag = query_value(*query, "includeRevoked");
  // Just the exact texts "true" and "1" turn the flag on; "TRUE", "yes" or an empty value leave
  // revoked invites out.
  const bool include_revoked = flag && (*flag == "true" || *flag == "1");
  return json_ok(list_project_invites(state, scope.project_id, include_revoked));
}

http::Response admin_create_invite(Frame& f, const AppState& state) {
  ProjectScope& scope = f.scope;
  const NewProjectInvite& in = f.checked<NewProjectInvite>();
  require_scope_permission(scope, state, perm::MEMBER_INVITE);

  const std::optional<std::int32_t> max_uses = in.max_uses;
  std::optional<std::int64_t> expires_at;
  // Without expires_in_days the invite gets no expiry. DAY_MILLIS is 64 bits wide, which the
  // product needs: 30 days are 2,592,000,000 ms, more than a signed 32-bit number holds.
  if (in.expires_in_days) expires_at = now_millis() + *in.expires_in_days * DAY_MILLIS;
  const std::string id = sql_transaction(state, [&](pg::Transaction& tx) {
    return create_project_invite(tx, generate_invite_code(), scope.project_id, scope.user_id, expires_at, max_uses);
  });
  // Loaded by id after the transaction, so the answer shows the invite as stored and not as
  // requested.
  return json_response(201, load_invite_json(state, id));
}

http::Response admin_rotate_invite(Frame& f, const AppState& state) {
  const ProjectScope& scope = scope_with_permission(f, state, perm::MEMBER_INVITE);
  const std::string code = generate_invite_code();
  const std::string id = sql_transaction(state, [&](pg::Transaction& tx) {
    // Revoking comes before the insert, since it goes by the project alone and would otherwise
    // catch the new invite too. The shared transaction keeps a failed insert from leaving the
    // project with its old invites revoked and no new one. The replacement has neither an expiry
    // nor a limit on uses.
    revoke_open_invites(tx, scope.project_id);
    return create_project_invite(tx, code, scope.project_id, scope.user_id, std::nullopt, std::nullopt);
  });
  // Sent after the transaction, so a member who reacts by reading the invite finds the new one.
  // The event is given the organization and project ids and not the code.
  emit_to_project(state, OrganizationId(scope.organization_id), ProjectId(scope.project_id),
                  events::project_invite(scope.organization_id, scope.project_id));
  return json_response(201, load_invite_json(state, id));
}

http::Response admin_revoke_invite(Frame& f, const AppState& state) {
  const ProjectScope& scope = scope_with_permission(f, state, perm::MEMBER_INVITE);
  const std::string invite_id = f.param("inviteId");
  // The project id goes along with the invite id, which ties the change to the project whose
  // permission was checked. A false result means nothing was revoked and becomes a 404.
  if (!revoke_project_invite(state, invite_id, scope.project_id))
    throw api_error(404, "INVITE_NOT_FOUND", "Davet bulunamadı.");
  return json_ok(json_object({{"id", invite_id}, {"revoked", true}}));
}

http::Response admin_list_channels(Frame& f, const AppState& state) {
  const ProjectScope& scope = scope_with_permission(f, state, perm::ADMIN_PANEL);
  return json_ok(list_admin_channels(state, scope.project_id));
}

}  // namespace kovra
